// The API reference (docs/openapi.yaml), built into the binary so the service always serves the
// reference of its own version at GET /v1/openapi.yaml.
//
// Thread safety: a constant; safe from any thread.
#pragma once

#include <string_view>

std::string_view apiReferenceText();
