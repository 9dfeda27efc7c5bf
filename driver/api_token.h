// The control API's token: read once from a file only its owner may read
// (like the key file, but refused rather than warned about: with it anyone
// could stop the rig), and compared in time that does not depend on where a
// guess goes wrong.
#pragma once

#include <string>

// The token in the file at path (its content without surrounding white
// space); false with the reason. A token is at least 16 characters with no
// white space or control characters in it.
bool read_api_token(const std::string& path, std::string& token, std::string& why);

// Whether an Authorization header's value is "Bearer " followed by token.
bool bearer_matches(const std::string& authorization, const std::string& token);
