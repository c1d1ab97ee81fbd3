#include "hypervisor/platform/TPMLibrary.h"

#include "hypervisor/device/Trace.h"
#include "foundation/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>
#include <libtpms/tpm_memory.h>
}

namespace korvane {

namespace {

std::mutex& libraryLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Guarded by the library lock; read by the storage callbacks, which run inside library calls.
bool isRunning = false;
std::string currentLocation;

bool readWhole(const std::string& path, std::vector<uint8_t>& into) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t chunk[65536];
    while (true) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        into.insert(into.end(), chunk, chunk + got);
    }
    ::close(fd);
    return true;
}

// Written whole beside the target, synced and renamed over it, so a crash leaves the old state or
// the new one; mode 0600, as the state holds the TPM's seeds. The failure's text, or nothing.
std::string writeAtomically(const std::string& path, const uint8_t* data, size_t length) {
    try {
        brisel::writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(data), length), 0600);
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

TPM_RESULT nvramInit() { return 0; }

TPM_RESULT nvramLoad(unsigned char** data, uint32_t* length, uint32_t, const char* name) {
    if (std::strcmp(name, "permall") != 0 || currentLocation.empty()) return TPM_RETRY;
    std::vector<uint8_t> bytes;
    if (!readWhole(currentLocation, bytes) || bytes.empty() || bytes.size() > UINT32_MAX) return TPM_RETRY;
    if (TPM_Malloc(data, uint32_t(bytes.size())) != 0) return TPM_RETRY;
    std::memcpy(*data, bytes.data(), bytes.size());
    *length = uint32_t(bytes.size());
    return 0;
}

TPM_RESULT nvramStore(const unsigned char* data, uint32_t length, uint32_t, const char* name) {
    if (std::strcmp(name, "permall") != 0 || currentLocation.empty()) return 0;
    std::string problem = writeAtomically(currentLocation, data, length);
    if (!problem.empty()) {
        writeTrace("tpm", "couldn't save the TPM's state: " + problem);
        return TPM_FAIL;
    }
    return 0;
}

TPM_RESULT nvramDelete(uint32_t, const char*, TPM_BOOL) { return 0; }
TPM_RESULT ioInit() { return 0; }
TPM_RESULT ioLocality(TPM_MODIFIER_INDICATOR* locality, uint32_t) {
    *locality = 0;
    return 0;
}
TPM_RESULT ioPhysicalPresence(TPM_BOOL* present, uint32_t) {
    *present = 0;
    return 0;
}

void terminateLocked() {
    if (isRunning) {
        TPMLIB_Terminate();
        isRunning = false;
    }
}

}  // namespace

TPMLibrary::Failure::Failure(std::string function, uint32_t code)
    : std::runtime_error("The TPM failed: " + function + " returned " + std::to_string(code) + "."),
      m_function(std::move(function)),
      m_code(code) {}

void TPMLibrary::start(const std::string& stateFile, const std::optional<std::vector<uint8_t>>& volatileState) {
    std::lock_guard guard(libraryLock());
    terminateLocked();
    currentLocation = stateFile;
    if (TPM_RESULT code = TPMLIB_ChooseTPMVersion(TPMLIB_TPM_VERSION_2)) throw Failure("TPMLIB_ChooseTPMVersion", code);
    static libtpms_callbacks callbacks{};
    callbacks.sizeOfStruct = sizeof(libtpms_callbacks);
    callbacks.tpm_nvram_init = nvramInit;
    callbacks.tpm_nvram_loaddata = nvramLoad;
    callbacks.tpm_nvram_storedata = nvramStore;
    callbacks.tpm_nvram_deletename = nvramDelete;
    callbacks.tpm_io_init = ioInit;
    callbacks.tpm_io_getlocality = ioLocality;
    callbacks.tpm_io_getphysicalpresence = ioPhysicalPresence;
    if (TPM_RESULT code = TPMLIB_RegisterCallbacks(&callbacks)) throw Failure("TPMLIB_RegisterCallbacks", code);
    if (volatileState && volatileState->size() <= UINT32_MAX) {
        if (TPM_RESULT code = TPMLIB_SetState(TPMLIB_STATE_VOLATILE, volatileState->data(),
                                              uint32_t(volatileState->size())))
            throw Failure("TPMLIB_SetState", code);
    }
    if (TPM_RESULT code = TPMLIB_MainInit()) {
        TPMLIB_Terminate();
        throw Failure("TPMLIB_MainInit", code);
    }
    isRunning = true;
}

std::vector<uint8_t> TPMLibrary::process(std::span<const uint8_t> command) {
    static const std::vector<uint8_t> failure{0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x01};
    std::lock_guard guard(libraryLock());
    if (!isRunning || command.size() > UINT32_MAX) return failure;
    unsigned char* response = nullptr;
    uint32_t responseSize = 0, bufferSize = 0;
    std::vector<unsigned char> copy(command.begin(), command.end());
    TPM_RESULT code = TPMLIB_Process(&response, &responseSize, &bufferSize, copy.data(), uint32_t(copy.size()));
    std::vector<uint8_t> result = failure;
    if (code == 0 && response && responseSize >= 10) result.assign(response, response + responseSize);
    if (response) TPM_Free(response);
    return result;
}

std::vector<uint8_t> TPMLibrary::volatileState() {
    std::lock_guard guard(libraryLock());
    unsigned char* buffer = nullptr;
    uint32_t length = 0;
    if (TPM_RESULT code = TPMLIB_GetState(TPMLIB_STATE_VOLATILE, &buffer, &length)) throw Failure("TPMLIB_GetState", code);
    std::vector<uint8_t> result;
    if (buffer) {
        result.assign(buffer, buffer + length);
        TPM_Free(buffer);
    }
    return result;
}

void TPMLibrary::stop() {
    std::lock_guard guard(libraryLock());
    terminateLocked();
}

bool TPMLibrary::running() {
    std::lock_guard guard(libraryLock());
    return isRunning;
}

}  // namespace korvane
