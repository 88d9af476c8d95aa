// The way back from typed records to YAML text, by the same schema the
// decoder walks (yaml_decode.h): what a record holds, written so that the
// decoder reads it back into the same values.
#pragma once

#include <string>

#include "agent/internal/config/yaml_decode.h"

namespace agent::config {

// The block mapping of the record behind `root`, one key to a line, in
// declaration order. A leaf whose value is empty (an empty text, a port or
// count of 0, a duration of zero or less, a false flag), a record with
// nothing written under it and an empty list are left out; a list item with
// nothing in it is written "- {}". Texts are double-quoted with every byte
// outside printable ASCII escaped, or written as !!binary where they are not
// UTF-8; a duration is written as hours, minutes and seconds ("1h30m0.5s").
std::string EncodeYaml(const YamlTarget& root);

}  // namespace agent::config
