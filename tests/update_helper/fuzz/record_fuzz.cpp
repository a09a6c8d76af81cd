// Fuzzes the update records' decoder: whatever decodes must encode and decode
// back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/update_state.h"
#include "update_helper/update_records.h"

using namespace larkspire;

template <class Record>
void roundTrip(std::string_view bytes) {
    const auto record = Record::decode(bytes);
    if (!record)
        return;
    const auto again = Record::decode(record->encode());
    if (!again || !(*again == *record))
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    roundTrip<update_helper::InstallPlan>(bytes);
    roundTrip<update_helper::TrialRecord>(bytes);
    roundTrip<update_helper::RolledBack>(bytes);
    roundTrip<update::UpdateState>(bytes);
    return 0;
}
