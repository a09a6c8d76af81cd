// The writer of the update records ("state.json", "plan.json", "trial.json",
// "rolledback.json"): compact, the keys of every object sorted by code point,
// "/" written as "\/", whole-valued doubles written without a fraction (180.0 is
// 180) and other doubles in their shortest exact form. Optional members that hold
// nothing are simply not put into the object by the callers.
#pragma once

#include <string>

#include "platform/json.h"

namespace larkspire::update {

std::string encodeRecordJson(const platform::Json& value);

}  // namespace larkspire::update
