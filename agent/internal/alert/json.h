// The JSON body of a Telegram sendMessage request, written by hand: the
// escaping is fixed byte for byte and no library emits exactly this.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/base/result.h"

namespace agent::alert {

// Appends `s` to `out` as a JSON string in double quotes. Escapes \" \\ \b \f
// \n \r \t, other bytes below 0x20 as \u00xx (lower-case hex), "<" ">" "&" as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and \u2029. A byte that is
// not part of valid UTF-8 becomes U+FFFD, written as its bytes EF BF BD. All
// other characters, DEL included, are copied as they are.
void AppendJSONString(std::string& out, std::string_view s);

// The compact object {"chat_id":"<chat_id>","text":"<text>"} with no trailing
// newline; the chat id is always a string. Fails only when the body cannot be
// allocated.
base::Result<std::string> EncodeSendMessage(std::string_view chat_id, std::string_view text);

}  // namespace agent::alert
