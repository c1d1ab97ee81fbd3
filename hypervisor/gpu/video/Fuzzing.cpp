#include "hypervisor/gpu/video/Fuzzing.h"

#include "hypervisor/gpu/video/AnnexB.h"
#include "hypervisor/gpu/video/BitReader.h"
#include "hypervisor/gpu/video/BitWriter.h"
#include "hypervisor/gpu/video/ByteBuffer.h"

#include <cstdlib>
#include <cstring>

namespace korvane {

void fuzzBitstream(std::span<const uint8_t> input) {
    for (std::span<const uint8_t> unit : vt_video_split_annexb(input)) {
        std::vector<uint8_t> rbsp = vt_video_unescape(unit);
        bit_reader reader{rbsp.data(), rbsp.size(), 0, 0};
        while (!reader.failed) {
            (void)bit_reader_read_se(&reader);
            (void)bit_reader_read_bits(&reader, int(reader.position % 13));
        }
        bit_reader copy{rbsp.data(), rbsp.size(), 0, 0};
        bit_writer writer = bit_writer_make(0);
        bit_writer_copy_bits(&writer, &copy, 0, rbsp.size() * 8);
        if (!rbsp.empty() && (writer.failed || copy.position != 0 ||
                              memcmp(writer.data, rbsp.data(), rbsp.size()) != 0))
            abort();
        byte_buffer packed;
        if (vt_video_nal_append(&packed, 0, 0, rbsp.data(), rbsp.size()) == 0) {
            std::vector<uint8_t> back = vt_video_unescape({packed.data + 2, size_t(packed.length - 2)});
            // A payload ending in zero bytes loses nothing either: the unescaping only drops 0x03s.
            if (back != rbsp) abort();
        }
        vt_video_bytes_free(&packed);
        bit_writer_free(&writer);
    }
}

}  // namespace korvane
