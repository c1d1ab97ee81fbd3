#pragma once
// The library's errors that carry a finished sentence (BriselError's `message` case and the cases whose
// text is fixed), shown to the user unchanged. Catching BriselError catches these too.
#include "shared/model/DecodingError.h"

#include <cstdint>
#include <string>

namespace brisel {

class BriselMessage : public BriselError {
public:
    explicit BriselMessage(std::string text);
    ~BriselMessage() override;
    const char* what() const noexcept override { return m_text.c_str(); }
    const std::string& text() const { return m_text; }

    // "“<name>” runs macOS <v>. It needs macOS <v> or later on this Mac."
    static BriselMessage newerMacOS(const std::string& name, int64_t version);
    // "“<name>” needs a Mac model this Mac can't run."
    static BriselMessage unsupportedMacModel(const std::string& name);
    static BriselMessage simulatedBase();
    static BriselMessage machineBaseMissing();
    static BriselMessage invalidName();

private:
    std::string m_text;
};

}  // namespace brisel
