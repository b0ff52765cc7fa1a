// Checks of what clients send, each failing with a status whose message says
// which rule was broken and with which value. Pure functions, thread-safe.
#pragma once

#include <string>

#include "client_common/rules.h"
#include "status.h"

namespace refserver {

// The interface's request rules, which every client library applies too.
using tarnwick::database::isValidName;
using tarnwick::database::kMaxDocumentBytes;
using tarnwick::database::kMaxDocumentDepth;
using tarnwick::database::kMaxIdBytes;
using tarnwick::database::printable;

// Project and collection names: [A-Za-z0-9_.-]{1,64}. `what` is "project" or "collection".
Status checkName(const std::string& what, const std::string& name);
Status checkId(const std::string& id);
// A document must be the text of a JSON object, within the size and depth limits.
Status checkDocument(const std::string& text);

// Changes one byte of a JSON text inside a string value, so the text stays
// valid JSON but no longer matches. Used by the corrupting faults. Returns
// the text unchanged when it holds no letter or digit inside a string.
std::string corruptOneByte(std::string text);

}  // namespace refserver
