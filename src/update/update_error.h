// The one error type of the update checks; message() is the text the user or
// the log sees.
#pragma once

#include <cstdint>
#include <string>

namespace larkspire::update {

// A plain value: a kind, one text and two numbers. The constructor is private, so errors are made
// through the named factories, which fix what each slot means for a kind; message() relies on that
// layout.
class UpdateError {
  public:
    enum class Kind {
        badPayload,
        wrongChannel,
        expired,
        replayed,
        download,
        sizeMismatch,
        badImage,
        badBundle,
        codeSignature,
        install,
        tooLarge,
        notAFeed,
        badSignature,
        wrongApp,
        hashMismatch,
    };

    static UpdateError badPayload(std::string field) {
        return {Kind::badPayload, std::move(field)};
    }
    static UpdateError wrongChannel(std::string channel) {
        return {Kind::wrongChannel, std::move(channel)};
    }
    static UpdateError expired(std::string expires) { return {Kind::expired, std::move(expires)}; }
    // The highest number already accepted goes first and the received one second; swapping them
    // would reverse the comparison that message() prints.
    static UpdateError replayed(std::int64_t seen, std::int64_t got) {
        return {Kind::replayed, {}, seen, got};
    }
    static UpdateError download(std::string why) { return {Kind::download, std::move(why)}; }
    static UpdateError sizeMismatch(std::int64_t expected, std::int64_t got) {
        return {Kind::sizeMismatch, {}, expected, got};
    }
    static UpdateError badImage(std::string why) { return {Kind::badImage, std::move(why)}; }
    static UpdateError badBundle(std::string why) { return {Kind::badBundle, std::move(why)}; }
    // The text must be a complete sentence, because message() returns it unchanged.
    static UpdateError codeSignature(std::string text) {
        return {Kind::codeSignature, std::move(text)};
    }
    static UpdateError install(std::string text) { return {Kind::install, std::move(text)}; }
    static UpdateError tooLarge() { return {Kind::tooLarge}; }
    static UpdateError notAFeed() { return {Kind::notAFeed}; }
    static UpdateError badSignature() { return {Kind::badSignature}; }
    static UpdateError wrongApp() { return {Kind::wrongApp}; }
    static UpdateError hashMismatch() { return {Kind::hashMismatch}; }

    Kind kind() const { return kind_; }
    // Empty for kinds built from numbers or from no argument.
    const std::string& text() const { return text_; }
    // replayed: seen and got; sizeMismatch: expected and got.
    std::int64_t first() const { return first_; }
    std::int64_t second() const { return second_; }

    std::string message() const;

    // Compares all four fields, so two download errors with different reasons are unequal; compare
    // kind() to test only the category.
    bool operator==(const UpdateError&) const = default;

  private:
    // Left non-explicit because the factories return braced lists, which could not call an
    // explicit constructor. Slots a kind does not use keep their empty or zero defaults.
    UpdateError(Kind kind, std::string text = {}, std::int64_t first = 0, std::int64_t second = 0)
        : kind_(kind), text_(std::move(text)), first_(first), second_(second) {}

    Kind kind_;
    std::string text_;
    std::int64_t first_;
    std::int64_t second_;
};

}  // namespace larkspire::update
