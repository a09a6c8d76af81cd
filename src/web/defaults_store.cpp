#include "web/defaults_store.h"

#include "platform/paths.h"
#include "platform/private_file.h"

namespace larkspire::web {

namespace {
constexpr std::size_t kLimit = 1 << 20;
}

DefaultsStore::DefaultsStore(std::filesystem::path file) : file_(std::move(file)) {
    // A missing, unreadable or damaged store starts empty and is replaced on the next change.
    if (auto text = platform::readFile(file_, kLimit)) {
        if (auto parsed = platform::parseJson(*text); parsed && parsed->is_object())
            values_ = std::move(*parsed);
    }
}

DefaultsStore& DefaultsStore::standard() {
    static DefaultsStore store(platform::xdgConfigHome() / "Larkspire" / "defaults.json");
    return store;
}

std::optional<double> DefaultsStore::doubleValue(const std::string& key) const {
    const platform::Json* member = platform::jsonMember(values_, key);
    return member ? platform::jsonNumber(*member) : std::nullopt;
}

void DefaultsStore::setDouble(const std::string& key, double value) {
    setValue(key, value);
}

const platform::Json* DefaultsStore::value(const std::string& key) const {
    return platform::jsonMember(values_, key);
}

void DefaultsStore::setValue(const std::string& key, platform::Json value) {
    values_[key] = std::move(value);
    save();
}

void DefaultsStore::save() {
    if (!platform::makePrivateDir(file_.parent_path()))
        return;
    // A failed write leaves the old file; the value stays in memory for this run.
    (void)platform::writePrivateAtomically(file_, platform::dumpJson(values_));
}

}  // namespace larkspire::web
