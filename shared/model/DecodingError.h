#pragma once
#include "foundation/JSONRecord.h"

#include <stdexcept>
#include <string>

namespace brisel {

// A record that could not be read from JSON: what kind of fault, at which key path ("account.name",
// "sharedFolders[2].id"), and a sentence. The model's records are read with JSONRecord and fail with
// its failure.
using DecodingError = JSONRecord::Failure;

// The library's catch-all error: "Brisel can't go on: <clause>."
class BriselError : public std::runtime_error {
public:
    explicit BriselError(const std::string& clause);
    ~BriselError() override;

    // The machine process's cases, made by the machine link (shared/link/LinkErrors.cpp).
    enum class Kind { cantGoOn, message, machineBaseMissing };
    // A text shown unchanged.
    static BriselError message(const std::string& text);
    // The machine's folder has no base.json; the name and build of the system it expected.
    static BriselError machineBaseMissing(std::string name, std::string build);
    Kind kind() const { return m_kind; }
    const std::string& name() const { return m_name; }
    const std::string& build() const { return m_build; }

private:
    BriselError(Kind kind, const std::string& text, std::string name, std::string build);
    Kind m_kind = Kind::cantGoOn;
    std::string m_name;
    std::string m_build;
};

}  // namespace brisel
