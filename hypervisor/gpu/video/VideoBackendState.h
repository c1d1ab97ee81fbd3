#pragma once
// What the back end's files share: its log, its callbacks table and its debug switch.

#include <cstdint>

extern "C" {
// A line at a level (0 debug, 1 info, 2 warning, 3 error) to the installed sink.
void vt_video_backend_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
const void* vt_video_backend_callbacks(void);
bool vt_video_backend_debug(void);
// "H.264", "HEVC", "VP9" or "AV1" for a codec family.
const char* vt_video_family_name(int32_t family);
}
