#pragma once
// Guest input for the fuzz targets of the USB devices; the tests replay saved inputs through it.
#include <cstdint>
#include <span>

namespace korvane {

// Runs a sequence of control requests (setup packets with their OUT data, as the guest sends
// them) and reads on the keyboard, tablet and mouse, and checks the answers' invariants.
void fuzzHIDControl(std::span<const uint8_t> input);
// The same for the camera, the Bluetooth dongle and a mass-storage device, with bulk data both
// ways between the requests.
void fuzzDeviceRequests(std::span<const uint8_t> input);
// The same for the audio device (with both functions, speaker only and microphone only): control
// requests, isochronous data both ways, permission changes, time passing and saved states.
void fuzzAudioDevice(std::span<const uint8_t> input);
// The USB drive's transport and commands: command wrappers, command blocks and data both ways.
void fuzzStorageCommands(std::span<const uint8_t> input);
// The xHCI controller with its rings and contexts in a small fake guest RAM: register writes,
// TRBs and contexts written into RAM, device data, attach and detach, saved states taken and
// applied.
void fuzzXHCIRings(std::span<const uint8_t> input);
// A saved state of the controller as the machine would read it from disk, then doorbells on
// every slot and endpoint.
void fuzzXHCIState(std::span<const uint8_t> input);

}  // namespace korvane
