#include "app/containers/ContainerFailure.h"
#include "shared/codingagents/DotFile.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using Code = ContainerEngineFailure::Code;

ContainerFailure engine(Code code, std::chrono::system_clock::time_point time = {}) {
    return {ContainerEngineFailure{code, "the engine's words", time}};
}

TEST(ContainerFailure, TextsCodesAndReports) {
    DotFile::setHomeFolder("/home/me");
    const std::filesystem::path socket = "/home/me/.brisel/docker.sock";
    const std::string generic = "Containers didn't start. Click Try Again. If that doesn't help, Help \xE2\x80\xBA Show Logs in Finder "
                                "shows its log, Containers.log, for a bug report.";
    for (Code code : {Code::socketPathTooLong, Code::folderNotShared, Code::cantListen, Code::setup}) {
        EXPECT_EQ(engine(code).text(socket), generic);
        EXPECT_EQ(engine(code).reportCode(), ContainerEngineFailure::codeName(code));
        EXPECT_EQ(engine(code).reportText(socket), "The container engine didn't start: the engine's words");
    }
    for (Code code : {Code::folderInUse, Code::socketInUse})
        EXPECT_EQ(engine(code).text(socket), "Another container engine is using ~/.brisel/docker.sock. Quit it, then click Try Again.");

    const struct {
        ContainerFailure failure;
        std::string text, code, report;
    } cases[] = {
        {{ContainerFailure::Install{""}}, "", "install", "The Linux kernel didn't download or unpack ()."},
        {{ContainerFailure::Agent{"Operation not permitted."}}, "Operation not permitted.", "launchAgent",
         "macOS didn't start the container engine (Operation not permitted.)."},
        {{ContainerFailure::NotStopped{"busy"}},
         "macOS didn't let Brisel stop containers in the background (busy). Click Try Again. If that doesn't help, turn off "
         "Brisel in System Settings \xE2\x80\xBA General \xE2\x80\xBA Login Items \xE2\x80\xBA Allow in the Background.",
         "notStopped",
         "macOS didn't let Brisel stop the container engine (busy): it goes on running in the background, and starts again at "
         "each login."},
        {{ContainerFailure::Crashed{}}, generic, "crashed", "The container engine ended three times within 2 minutes."},
        {{ContainerFailure::NotAnswering{}}, generic, "notAnswering",
         "The container engine didn't answer at /home/me/.brisel/docker.sock."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure.text(socket), c.text);
        EXPECT_EQ(c.failure.reportCode(), c.code);
        EXPECT_EQ(c.failure.reportText(socket), c.report);
    }
    DotFile::setHomeFolder(std::nullopt);

    EXPECT_EQ(engine(Code::setup), engine(Code::setup));
    EXPECT_NE(engine(Code::setup), engine(Code::setup, std::chrono::system_clock::time_point(std::chrono::seconds(1))));
    EXPECT_NE(engine(Code::setup), engine(Code::cantListen));
    EXPECT_NE((ContainerFailure{ContainerFailure::Install{"a"}}), (ContainerFailure{ContainerFailure::Agent{"a"}}));
    EXPECT_EQ((ContainerFailure{ContainerFailure::Crashed{}}), (ContainerFailure{ContainerFailure::Crashed{}}));
}

}  // namespace
}  // namespace brisel
