#include "app/library/tests/LibraryFixture.h"

#include "foundation/AtomicFile.h"

namespace brisel::testing {

void LibraryFixture::writeFile(const std::filesystem::path& file, const std::string& text) {
    writeFileAtomically(file, text);
}

std::string LibraryFixture::readFile(const std::filesystem::path& file) { return readFileContents(file); }

}  // namespace brisel::testing
