// Values whose JSON text is written before the reply is: a long list can be
// written straight into text instead of being built as objects first.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvix::rpc {

// A value whose compact JSON text is already written (as the reply writer
// would write it); the reply writer puts it in place as it stands. It travels
// as a record (`kRecordSubtype`), so `record_value` reads it back.
nlohmann::json written_value(const std::string& text);

}  // namespace orvix::rpc
