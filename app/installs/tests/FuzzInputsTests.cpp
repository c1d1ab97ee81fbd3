#include "app/installs/FuzzTargets.h"

#include "foundation/tests/FuzzReplay.h"

namespace brisel {
namespace {

// Every saved input (seeds and minimised findings) runs through its target without a crash.
TEST(FuzzInputs, Installs) {
    testing::replayFuzzInputs(BRISEL_INSTALLS_FUZZ_INPUTS, {
                                                               {"content-range", fuzzContentRange},
                                                               {"checksum-list", fuzzChecksumList},
                                                               {"release-listing", fuzzReleaseListing},
                                                               {"iso9660", fuzzISO9660},
                                                               {"image-json", fuzzImageJSON},
                                                               {"restore-image", fuzzRestoreImage},
                                                               {"products-catalog", fuzzProductsCatalog},
                                                               {"windows-version", fuzzWindowsVersion},
                                                               {"boot-menus", fuzzBootMenus},
                                                               {"attach-plist", fuzzAttachPlist},
                                                               {"transfer-archive", fuzzTransferArchive},
                                                               {"disk-descriptor", fuzzDiskDescriptor},
                                                               {"parallels-image", fuzzParallelsImage},
                                                               {"parallels-config", fuzzParallelsConfig},
                                                               {"parallels-list", fuzzParallelsList},
                                                           });
}

}  // namespace
}  // namespace brisel
