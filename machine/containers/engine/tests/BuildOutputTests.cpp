// BuildKit's plain progress as the classic builder's output.
#include "machine/containers/engine/BuildOutput.h"

#include "foundation/AtomicFile.h"
#include "machine/containers/engine/tests/EngineHarness.h"

#include <gtest/gtest.h>

namespace brisel::containers {
namespace {

using Lines = std::vector<std::string>;

TEST(BuildOutput, DockerfileInstructions) {
    std::string dockerfile = "# syntax=docker/dockerfile:1\n"
                             "FROM busybox\n\n"
                             "COPY a \\\n"
                             "  # kept in the instruction\n"
                             "  /a\n"
                             "RUN <<EOF\n"
                             "echo one\n"
                             "RUN not-an-instruction\n"
                             "EOF\n"
                             "  run   make  \n";
    EXPECT_EQ(BuildOutput::instructionsOf(dockerfile),
              (Lines{"FROM busybox", "COPY a # kept in the instruction", "/a", "RUN <<EOF", "run   make"}));
    EXPECT_EQ(BuildOutput::instructionsOf("RUN cat <<-'END' > x\n\tbody\nEND\nCMD x\n"), (Lines{"RUN cat <<-'END' > x", "CMD x"}));

    // From a context archive, stored with or without "./"; none when it isn't there.
    testing::ScratchFolder scratch("build-context");
    writeFileAtomically(scratch.path / "Dockerfile", "FROM busybox\nRUN true\n");
    writeFileAtomically(scratch.path / "Other", "FROM x\n");
    ASSERT_EQ(testing::run("cd " + scratch.path.string() + " && tar -cf plain.tar Dockerfile Other && tar -cf dotted.tar ./Dockerfile").status, 0);
    EXPECT_EQ(BuildOutput::dockerfileInstructions(scratch.path / "plain.tar", ""), (Lines{"FROM busybox", "RUN true"}));
    EXPECT_EQ(BuildOutput::dockerfileInstructions(scratch.path / "dotted.tar", "Dockerfile"), (Lines{"FROM busybox", "RUN true"}));
    EXPECT_EQ(BuildOutput::dockerfileInstructions(scratch.path / "plain.tar", "Other"), (Lines{"FROM x"}));
    EXPECT_TRUE(BuildOutput::dockerfileInstructions(scratch.path / "plain.tar", "Missing").empty());
    EXPECT_TRUE(BuildOutput::dockerfileInstructions(scratch.path / "nothing.tar", "").empty());
}

TEST(BuildOutput, TranslatesProgressLines) {
    Lines written;
    BuildOutput output({"FROM busybox", "COPY . /src", "RUN make", "RUN test"}, false, [&](const std::string& line) {
        written.push_back(line);
        return true;
    });
    const struct {
        const char* line;
        Lines client;
    } cases[] = {
        {"#1 [internal] load build definition from Dockerfile", {}},
        {"#1 DONE 0.0s", {}},
        {"#5 [build 3/4] RUN make", {"Step 1/4 : FROM busybox", "Step 2/4 : COPY . /src", "Step 3/4 : RUN make"}},
        {"#5 0.312 cc -o app app.c", {"cc -o app app.c"}},
        {"#5 0.400 ", {""}},
        {"#6 [4/4] run test", {"Step 4/4 : RUN test"}},
        {"#7 [5/5] RUN more", {}},
        {"#6 ERROR: process \"/bin/sh -c test\" did not complete successfully", {"ERROR: process \"/bin/sh -c test\" did not complete successfully"}},
        {"#8", {}},
        {"plain text", {}},
        {"#9 CACHED", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(output.translate(c.line), c.client) << c.line;
    EXPECT_TRUE(output.steps(std::nullopt).empty());  // all headers printed

    BuildOutput rest({"FROM a", "RUN b"}, false, [&](const std::string& line) {
        written.push_back(line);
        return true;
    });
    written.clear();
    EXPECT_TRUE(rest.handleLine("#3 1.0 hello"));
    EXPECT_EQ(written, (Lines{"hello"}));
    EXPECT_EQ(rest.steps(std::nullopt), (Lines{"Step 1/2 : FROM a", "Step 2/2 : RUN b"}));
    EXPECT_EQ(rest.lastLine(), "#3 1.0 hello");
}

TEST(BuildOutput, QuietHoldsAndAGoneClientStops) {
    int writes = 0;
    BuildOutput quiet({"RUN x"}, true, [&](const std::string&) { return ++writes, true; });
    EXPECT_TRUE(quiet.handleLine("#2 [1/1] RUN x"));
    EXPECT_TRUE(quiet.handleLine("#2 0.1 out"));
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(quiet.heldLines(), (Lines{"Step 1/1 : RUN x", "out"}));

    BuildOutput gone({}, false, [&](const std::string&) { return ++writes, false; });
    EXPECT_FALSE(gone.handleLine("#2 0.1 one"));
    EXPECT_FALSE(gone.handleLine("#2 0.2 two"));
    EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace brisel::containers
