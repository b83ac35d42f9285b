#include "smpp_rx/webhook_documents.h"

#include <gtest/gtest.h>

#include "smpp_rx/ucs2_text.h"
#include "smpp_rx/webhook_config.h"

namespace {

DLRDocumentFields sampleReceipt(uint8_t status) {
  DLRDocumentFields fields;
  fields.sourceAddress = "4477001";
  fields.destinationAddr = "12345";
  fields.completedAtUs = 1681551000000000ULL + 999999;  // fractions are not shown
  fields.messageId = "abc";
  fields.status = status;
  fields.errorCode = 17;
  return fields;
}

TEST(WebhookDocumentsTest, OnlyUrlPostsEmptyObjects) {
  WebhookConfig config = parseWebhookConfig(R"({"url":"http://h/x"})");
  EXPECT_EQ(config.url, "http://h/x");
  EXPECT_TRUE(config.headerLines.empty());
  EXPECT_EQ(buildMODocument(config.settings, {"1", "2", "t"}), "{}");
  EXPECT_EQ(buildDLRDocument(config.settings, sampleReceipt(2)), "{}");
}

TEST(WebhookDocumentsTest, DLRFieldsUnderConfiguredNamesSortedAndCompact) {
  WebhookConfig config = parseWebhookConfig(
      R"({"url":"u","source_address":"src","destinationAddr":"dst","completion_ts":"ts",)"
      R"("msgid":"id","msgId":"messageId","statusNum":"s","status_txt":"st","errorNum":"e"})");
  EXPECT_EQ(buildDLRDocument(config.settings, sampleReceipt(2)),
            R"({"dst":"12345","e":17,"messageId":"abc","s":2,"src":"4477001",)"
            R"("st":"delivered","ts":"2023-04-15T09:30:00.000000+00:00"})");
}

TEST(WebhookDocumentsTest, StatusTexts) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "pending"}, {1, "pending"}, {2, "delivered"}, {3, "undelivered"}, {7, "undelivered"}, {255, "undelivered"}};
  for (const auto& [status, text] : cases) EXPECT_STREQ(dlrStatusText(status), text) << int(status);
}

TEST(WebhookDocumentsTest, MODocumentKeepsUtf8) {
  WebhookConfig config = parseWebhookConfig(
      R"({"url":"u","sourceAddress":"from","destination_addr":"to","shortMessage":"text"})");
  EXPECT_EQ(buildMODocument(config.settings, {"447", "123", "h\xC3\xA9llo"}),
            "{\"from\":\"447\",\"text\":\"h\xC3\xA9llo\",\"to\":\"123\"}");
  // Single-byte handset text that is not UTF-8 is posted with replacement characters, not lost.
  EXPECT_EQ(buildMODocument(config.settings, {"1", "2", "caf\xE9!"}),
            "{\"from\":\"1\",\"text\":\"caf\xEF\xBF\xBD!\",\"to\":\"2\"}");
}

TEST(WebhookDocumentsTest, HeadersBecomeSortedLinesWithoutBlank) {
  WebhookConfig config =
      parseWebhookConfig(R"({"url":"u","headers":{"X-Key":"abc","Authorization":"Bearer t"}})");
  EXPECT_EQ(config.headerLines, (std::set<std::string>{"Authorization:Bearer t", "X-Key:abc"}));
}

TEST(WebhookDocumentsTest, BadSettingsThrow) {
  const char* cases[] = {
      "http://example.com/hook",               // a bare URL is not JSON
      "[1,2]",                                 // not an object
      R"({"headers":{}})",                     // no url
      R"({"url":5})",                          // url not a string
      R"({"url":"u","headers":{"A":1}})",      // header value not a string
      R"({"url":"u","headers":"A:b"})",        // headers not an object
  };
  for (const char* text : cases) EXPECT_THROW(parseWebhookConfig(text), nlohmann::json::exception) << text;
  WebhookConfig config = parseWebhookConfig(R"({"url":"u","msgId":3})");
  EXPECT_THROW(buildDLRDocument(config.settings, sampleReceipt(1)), nlohmann::json::exception);
}

TEST(Ucs2TextTest, DecodesSurrogatePairAndSkipsUserDataHeader) {
  // UDH (5 bytes after its length byte), then "A", U+00E9, U+1F600 as a surrogate pair.
  const std::string message("\x05\x00\x03\x2A\x02\x01"
                            "\x00\x41\x00\xE9\xD8\x3D\xDE\x00",
                            14);
  EXPECT_EQ(moMessageText(kDataCodingUcs2, 0x40, message), "A\xC3\xA9\xF0\x9F\x98\x80");
  // Without the header bit the header bytes are read as text: U+0500 U+032A U+0201 ...
  EXPECT_EQ(moMessageText(kDataCodingUcs2, 0x00, message).substr(0, 6), "\xD4\x80\xCC\xAA\xC8\x81");
  // Other codings pass through unchanged, header included.
  EXPECT_EQ(moMessageText(0, 0x40, message), message);
}

TEST(Ucs2TextTest, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string text;
    uint8_t esmClass;
    std::string expected;
  } cases[] = {
      {std::string("\x00\x41\x00", 3), 0, "A" + r},                             // odd length
      {std::string("\xD8\x3D", 2), 0, r},                                       // high surrogate at the end
      {std::string("\xD8\x3D\x00\x41", 4), 0, r + "A"},                         // high surrogate without low
      {std::string("\xDE\x00\xD8\x3D", 4), 0, r + r},                           // pair in the wrong order
      {std::string("\xD8\x3D\xD8\x3D\xDE\x00", 6), 0, r + "\xF0\x9F\x98\x80"},  // a pair after a lone half
      {std::string("\x09\x00\x41", 3), 0x40, "\xE0\xA4\x80" + r},  // header longer than the message: all text
      {std::string("\x00\x00\x41", 3), 0x40, "A"},
      {"", 0x40, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(moMessageText(kDataCodingUcs2, c.esmClass, c.text), c.expected);
  }
}

}  // namespace
