#pragma once
// The provider's log: one short line at a time appended to "\Temp\Brisel Sign-In.log" under the
// Windows folder, opened and closed for each line so that several LogonUI processes can write in
// turn. Never written through a link or a file with several names. Never holds a password.
namespace signin {

void writeLog(const char* format, ...);

}  // namespace signin
