// Reading of the smsc_sim command line.
#include "smsc_sim/sim_options.h"

#include <cstdlib>

namespace smsc_sim {

const char kUsage[] =
    "usage: smsc_sim [options]\n"
    "  --host ADDRESS           IPv4 address to listen on (127.0.0.1)\n"
    "  --port PORT              SMPP port, 0 for any free one (2775)\n"
    "  --control-port PORT      HTTP control port, 0 for any free one (0)\n"
    "  --no-control             no control port\n"
    "  --account ID:PASSWORD    an account that may bind; repeatable\n"
    "  --any-account            accept every system_id and password\n"
    "  --set NAME=VALUE         a behaviour switch, as in POST /behaviour; repeatable\n"
    "                           (VALUE is JSON, or else taken as a string)\n"
    "  --record FILE            JSON-lines record of every PDU received\n"
    "  --gsm7-packed            the record reads data_coding 0 texts as packed GSM 7-bit\n"
    "  --ports-file FILE        write {\"smpp_port\":..,\"control_port\":..} there once listening\n"
    "  --rate-interval-ms N     period of the rate line on standard output, 0 for none (1000)\n"
    "  --tls-cert FILE          PEM certificate chain: the SMPP port serves TLS only (with --tls-key)\n"
    "  --tls-key FILE           PEM private key of --tls-cert\n"
    "behaviour switches: any_account bind_status bind_answer submit_status submit_answer\n"
    "  submit_delay_ms submit_reverse_window dlr_delay_ms dlr_state dlr_err dlr_tlvs\n"
    "  enquire_link_interval_ms\n";

namespace {

const std::string kValueOptions = " --host --port --control-port --account --set --record --ports-file --rate-interval-ms --tls-cert --tls-key ";

bool readPort(const std::string& text, uint16_t& out) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value > 65535) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool parseOptions(int argc, const char* const* argv, ProgramOptions& out, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    auto value = [&](std::string& text) {
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return false;
      }
      text = argv[++i];
      return true;
    };
    std::string text;
    if (name == "--help" || name == "-h") {
      out.help = true;
    } else if (name == "--no-control") {
      out.server.controlEnabled = false;
    } else if (name == "--gsm7-packed") {
      out.server.gsm7Packed = true;
    } else if (name == "--any-account") {
      out.server.behaviour.anyAccount = true;
    } else if (kValueOptions.find(" " + name + " ") == std::string::npos) {
      error = "unknown option " + name;
      return false;
    } else if (!value(text)) {
      return false;
    } else if (name == "--host") {
      out.server.host = text;
    } else if (name == "--port" || name == "--control-port") {
      if (!readPort(text, name == "--port" ? out.server.smppPort : out.server.controlPort)) {
        error = "bad port for " + name + ": " + text;
        return false;
      }
    } else if (name == "--account") {
      size_t colon = text.find(':');
      if (colon == std::string::npos || colon == 0) {
        error = "--account needs ID:PASSWORD";
        return false;
      }
      out.server.accounts[text.substr(0, colon)] = text.substr(colon + 1);
    } else if (name == "--set") {
      size_t equals = text.find('=');
      if (equals == std::string::npos) {
        error = "--set needs NAME=VALUE";
        return false;
      }
      nlohmann::json parsed = nlohmann::json::parse(text.substr(equals + 1), nullptr, false);
      if (parsed.is_discarded()) parsed = text.substr(equals + 1);
      if (!applyBehaviour(out.server.behaviour, {{text.substr(0, equals), parsed}}, error)) return false;
    } else if (name == "--record") {
      out.server.recordPath = text;
    } else if (name == "--tls-cert") {
      out.server.tlsCertFile = text;
    } else if (name == "--tls-key") {
      out.server.tlsKeyFile = text;
    } else if (name == "--ports-file") {
      out.portsFile = text;
    } else if (name == "--rate-interval-ms") {
      char* end = nullptr;
      unsigned long interval = std::strtoul(text.c_str(), &end, 10);
      if (*end != '\0' || interval > 3600000) {
        error = "bad value for --rate-interval-ms: " + text;
        return false;
      }
      out.server.rateIntervalMs = static_cast<uint32_t>(interval);
    }
  }
  return true;
}

}  // namespace smsc_sim
