// Save, load and import through the docker client.
#include "machine/containers/engine/tests/EngineHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::LoopbackRegistry;
using testing::run;
using testing::ScratchFolder;

struct ArchiveTest : ::testing::Test {
    ScratchFolder scratch{"archives"};
    void SetUp() override {
        if (run("command -v docker-registry").status != 0) GTEST_SKIP() << "docker-registry isn't installed (scripts/setup)";
    }
    std::string python(const std::string& script) {
        fs::path file = scratch.path / "script.py";
        std::ofstream(file) << script;
        return run("/usr/bin/python3 " + file.string()).output;
    }
};

TEST_F(ArchiveTest, SaveLoadAndOCILayouts) {
    LoopbackRegistry registry(scratch.path / "registry");
    ASSERT_TRUE(registry.running());
    auto pushed = nlohmann::json::parse(registry.push("t/bb", "latest", false));
    std::string id = pushed["amd64"]["id"].get<std::string>();
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    std::string image = registry.host() + "/t/bb";
    ASSERT_EQ(run(engine.docker("pull " + image)).status, 0);
    ASSERT_EQ(run(engine.docker("tag " + image + " mine:2")).status, 0);

    std::string archive = (scratch.path / "saved.tar").string();
    auto saved = run(engine.docker("save -o " + archive + " " + image + " mine:2"));
    ASSERT_EQ(saved.status, 0) << saved.output;
    auto listing = run("tar -tf " + archive);
    EXPECT_NE(listing.output.find("manifest.json\n"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("repositories\n"), std::string::npos);
    EXPECT_NE(listing.output.find("blobs/sha256/" + id.substr(7) + "\n"), std::string::npos) << listing.output;
    auto manifest = nlohmann::json::parse(run("tar -xOf " + archive + " manifest.json").output);
    ASSERT_EQ(manifest.size(), 1u);  // two names of one image: one entry
    EXPECT_EQ(manifest[0]["RepoTags"], nlohmann::json({image + ":latest", "mine:2"}));
    EXPECT_EQ(manifest[0]["Layers"].size(), 2u);

    ASSERT_EQ(run(engine.docker("rmi " + image + " mine:2")).status, 0);
    EXPECT_EQ(run(engine.docker("images -q")).output, "");
    auto loaded = run(engine.docker("load -i " + archive));
    EXPECT_EQ(loaded.status, 0) << loaded.output;
    EXPECT_NE(loaded.output.find("Loaded image: mine:2"), std::string::npos) << loaded.output;
    EXPECT_EQ(run(engine.docker("image inspect --format '{{.Id}}' mine:2")).output, id + "\n");
    EXPECT_EQ(run(engine.docker("load -i " + archive)).status, 0);  // again: nothing new
    EXPECT_EQ(run(engine.docker("images -q --no-trunc") + " | sort -u").output, id + "\n");  // one row per tag

    // The same blobs as an OCI image layout, named through its index.
    std::string layout = (scratch.path / "layout.tar").string();
    python(R"(
import hashlib, io, json, tarfile
source = tarfile.open(")" + archive + R"(")
entry = json.load(source.extractfile("manifest.json"))[0]
blobs = {m.name: source.extractfile(m).read() for m in source.getmembers() if m.isfile() and m.name.startswith("blobs/")}
def digest(data): return "sha256:" + hashlib.sha256(data).hexdigest()
config = blobs[entry["Config"]]
manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
    "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": digest(config), "size": len(config)},
    "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", "digest": digest(blobs[l]), "size": len(blobs[l])}
               for l in entry["Layers"]]}).encode()
blobs["blobs/sha256/" + hashlib.sha256(manifest).hexdigest()] = manifest
index = json.dumps({"schemaVersion": 2, "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
    "digest": digest(manifest), "size": len(manifest), "annotations": {"io.containerd.image.name": "oci/app:7"}}]}).encode()
with tarfile.open(")" + layout + R"(", "w") as out:
    for name, data in [("oci-layout", b'{"imageLayoutVersion":"1.0.0"}'), ("index.json", index)] + sorted(blobs.items()):
        info = tarfile.TarInfo(name); info.size = len(data); out.addfile(info, io.BytesIO(data))
)");
    auto oci = run(engine.docker("load -i " + layout));
    EXPECT_EQ(oci.status, 0) << oci.output;
    EXPECT_NE(oci.output.find("Loaded image: oci/app:7"), std::string::npos) << oci.output;
    EXPECT_EQ(run(engine.docker("image inspect --format '{{.Id}}' oci/app:7")).output, id + "\n");

    auto missing = run(engine.docker("save -o " + (scratch.path / "none.tar").string() + " nothing"));
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.output.find("No such image: nothing"), std::string::npos) << missing.output;
    EXPECT_TRUE(fs::is_empty(scratch.path / "root" / "Transfers"));
}

TEST_F(ArchiveTest, HostileArchivesTouchNothingOutside) {
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    fs::create_directories(scratch.path / "outside");
    std::ofstream(scratch.path / "outside" / "secret") << "keep me";
    const struct {
        const char* name;
        const char* script;
    } cases[] = {
        {"dot-dot entries", R"(
import io, json, tarfile
with tarfile.open("ARCHIVE", "w") as out:
    for name, data in [("../../outside/secret", b"overwritten"), ("manifest.json", b"[]")]:
        info = tarfile.TarInfo(name); info.size = len(data); out.addfile(info, io.BytesIO(data))
)"},
        {"a manifest that points outside", R"(
import io, json, tarfile
manifest = json.dumps([{"Config": "../../../outside/secret", "Layers": ["../../../outside/secret"], "RepoTags": ["evil:1"]}]).encode()
with tarfile.open("ARCHIVE", "w") as out:
    info = tarfile.TarInfo("manifest.json"); info.size = len(manifest); out.addfile(info, io.BytesIO(manifest))
)"},
        {"a symbolic link as layer", R"(
import io, json, tarfile
manifest = json.dumps([{"Config": "config.json", "Layers": ["layer.tar"], "RepoTags": ["evil:2"]}]).encode()
with tarfile.open("ARCHIVE", "w") as out:
    for name, data in [("manifest.json", manifest), ("config.json", b"{}")]:
        info = tarfile.TarInfo(name); info.size = len(data); out.addfile(info, io.BytesIO(data))
    link = tarfile.TarInfo("layer.tar"); link.type = tarfile.SYMTYPE; link.linkname = "OUTSIDE"; out.addfile(link)
)"},
        {"not a tar at all", "open('ARCHIVE', 'wb').write(b'just some bytes' * 100)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string archive = (scratch.path / "hostile.tar").string();
        std::string script = c.script;
        for (auto at = script.find("ARCHIVE"); at != std::string::npos; at = script.find("ARCHIVE")) script.replace(at, 7, archive);
        for (auto at = script.find("OUTSIDE"); at != std::string::npos; at = script.find("OUTSIDE"))
            script.replace(at, 7, (scratch.path / "outside" / "secret").string());
        python(script);
        auto loaded = run(engine.docker("load -i " + archive));
        EXPECT_EQ(run("cat " + (scratch.path / "outside" / "secret").string()).output, "keep me");
        EXPECT_TRUE(fs::exists(scratch.path / "outside" / "secret"));
        EXPECT_EQ(run(engine.docker("images -q")).output, "") << loaded.output;
    }
    EXPECT_TRUE(fs::is_empty(scratch.path / "root" / "Transfers"));
}

TEST_F(ArchiveTest, ImportsFileSystemArchives) {
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    fs::create_directories(scratch.path / "tree" / "etc");
    std::ofstream(scratch.path / "tree" / "etc" / "hello") << "hi\n";
    std::string archive = (scratch.path / "tree.tar.gz").string();
    ASSERT_EQ(run("tar -czf " + archive + " -C " + (scratch.path / "tree").string() + " .").status, 0);
    auto imported = run(engine.docker("import --change 'CMD echo hi' --change 'ENV A=1' " + archive + " mine:1"));
    EXPECT_EQ(imported.status, 0) << imported.output;
    EXPECT_EQ(imported.output.rfind("sha256:", 0), 0u) << imported.output;
    auto inspect = nlohmann::json::parse(run(engine.docker("image inspect mine:1")).output)[0];
    EXPECT_EQ(inspect["Comment"], "Imported from -");
    EXPECT_EQ(inspect["Os"], "linux");
    EXPECT_EQ(inspect["Config"]["Cmd"], nlohmann::json({"/bin/sh", "-c", "echo hi"}));
    EXPECT_EQ(inspect["Config"]["Env"], nlohmann::json({"A=1"}));
    ASSERT_EQ(inspect["RootFS"]["Layers"].size(), 1u);
    // The layer is the uncompressed tar: its digest is its blob's name.
    std::string layer = inspect["RootFS"]["Layers"][0].get<std::string>();
    auto rewritten = run("tar -tf " + (scratch.path / "root" / "Blobs" / ("sha256-" + layer.substr(7))).string());
    EXPECT_NE(rewritten.output.find("etc/hello"), std::string::npos) << rewritten.output;

    std::ofstream(scratch.path / "junk") << "not an archive";
    auto junk = run(engine.docker("import " + (scratch.path / "junk").string()));
    EXPECT_NE(junk.output.find("The import isn't a tar archive"), std::string::npos) << junk.output;
    EXPECT_TRUE(fs::is_empty(scratch.path / "root" / "Transfers"));
}

}  // namespace
}  // namespace brisel::containers
