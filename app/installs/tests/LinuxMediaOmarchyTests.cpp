#include "app/installs/LinuxMediaAnswers.h"

#include "app/installs/tests/DownloadTestSupport.h"
#include "app/installs/tests/ISOFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::readWhole;
using testing::shellOutput;
using testing::writeWhole;

bool haveTool(const char* name) { return std::system(("command -v " + std::string(name) + " >/dev/null").c_str()) == 0; }

std::string python(const fs::path& file, const std::string& expression) {
    return shellOutput("python3 -c \"import sys, json, collections, yaml; " + expression + "\" '" + file.string() + "'");
}

std::string withPrefix(std::string text, const std::string& prefix, const std::vector<std::string>& roots) {
    for (const auto& root : roots)
        for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at + prefix.size() + root.size()))
            text.insert(at, prefix);
    return text;
}

TEST(OmarchyAnswers, TheInstallerConfigurationLaysOutTheWholeDisk) {
    testing::TemporaryFolder folder;
    writeWhole(folder / "c.json", LinuxMedia::archinstallConfiguration(1'000'000'000'000));
    const std::string load = "c = json.load(open(sys.argv[1]), object_pairs_hook=collections.OrderedDict); ";
    EXPECT_EQ(python(folder / "c.json", load + "print(list(c)[:7], list(c)[-4:])"),
              "['app_config', 'archinstall-language', 'auth_config', 'audio_config', 'bootloader_config', 'custom_commands', "
              "'omarchy_install'] ['mirror_config', 'packages', 'profile_config', 'version']\n");
    EXPECT_EQ(python(folder / "c.json", load + "p = c['disk_config']['device_modifications'][0]['partitions']; "
                                              "print(p[0]['start']['value'], p[0]['size']['value'], p[1]['start']['value'], "
                                              "p[1]['size']['value'], list(p[1]), [v['name'] for v in p[1]['btrfs']])"),
              "1048576 2147483648 2148532224 997850087424 ['btrfs', 'dev_path', 'flags', 'fs_type', 'mount_options', "
              "'mountpoint', 'obj_id', 'size', 'start', 'status', 'type'] ['@', '@home', '@log', '@pkg']\n");
    EXPECT_EQ(python(folder / "c.json", load + "print(c['mirror_config']['custom_servers'][0]['url'], c['kernels'], "
                                              "c['omarchy_install']['boot']['efi_binary'])"),
              "https://arm.omarchy.org/$arch/$repo ['linux-omarchy'] limine_aa64.efi\n");
    // Four blanks a level.
    EXPECT_NE(readWhole(folder / "c.json").find("\n    \"app_config\": null,\n"), std::string::npos);
    // A disk of whole mebibytes is used as it is; the root partition ends 1 MiB before its end.
    writeWhole(folder / "c.json", LinuxMedia::archinstallConfiguration(int64_t(64) << 30));
    EXPECT_EQ(python(folder / "c.json", load + "p = c['disk_config']['device_modifications'][0]['partitions'][1]; "
                                              "print(p['start']['value'] + p['size']['value'] + 1048576)"),
              std::to_string(int64_t(64) << 30) + "\n");
}

TEST(OmarchyAnswers, TheUserDataHoldsTheLoginScript) {
    testing::TemporaryFolder folder;
    const std::string userData = LinuxMedia::omarchyUserData();
    writeWhole(folder / "user-data", userData);
    if (haveTool("cloud-init")) {
        // Debian 12's cloud-init still asks for at least one user, where "users: []" is the way to
        // make none; that one complaint is expected, any other is a fault.
        const std::string check = shellOutput("cloud-init schema -c '" + (folder / "user-data").string() + "' 2>&1; echo status $?");
        EXPECT_TRUE(check.find("Valid cloud-config") != std::string::npos ||
                    check.find("schema errors: users: [] is too short\n") != std::string::npos)
            << check;
        EXPECT_EQ(check.find("write_files"), std::string::npos) << check;
    }
    EXPECT_EQ(python(folder / "user-data", "d = yaml.safe_load(open(sys.argv[1])); f = d['write_files'][0]; "
                                           "print(d['users'], f['path'], f['permissions'], f['content'].splitlines()[1])"),
              "[] /root/.zlogin 0644 if [ \"$(tty)\" = /dev/tty1 ]; then\n");
}

// The login script against a scratch root, with stand-ins for the live system's programs.
TEST(OmarchyAnswers, TheLoginScriptPowersOffOnlyAfterBothPartsWentWell) {
    if (!haveTool("jq")) GTEST_SKIP() << "needs jq";
    struct Case {
        const char* what;
        std::string state;
        std::string ours;
        bool poweredOff;
        bool oursRan;
    } cases[] = {
        {"both went well", R"({"finished_at": "x", "phases": [{"status": "ok"}, {"status": "ok"}]})", "exit 0", true, true},
        {"a phase failed", R"({"finished_at": "x", "phases": [{"status": "ok"}, {"status": "failed"}]})", "exit 0", false, false},
        {"unfinished", R"({"phases": [{"status": "ok"}]})", "exit 0", false, false},
        {"our part failed", R"({"finished_at": "x", "phases": [{"status": "ok"}]})", "exit 3", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TemporaryFolder folder;
        const std::string f = folder.path().string();
        for (const char* path : {"/bin", "/run/omarchy-install", "/run/brisel", "/var/log", "/home"}) fs::create_directories(f + path);
        const std::string log = f + "/calls.log";
        auto stub = [&](const std::string& name, const std::string& body) {
            writeWhole(folder / "bin" / name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log + "'\n" + body);
            fs::permissions(folder / "bin" / name, fs::perms(0755));
        };
        for (const char* name : {"mount", "systemctl", "sync", "sleep", "tail"}) stub(name, "exit 0\n");
        stub("tty", "echo /dev/tty1\n");
        writeWhole(folder / "home" / ".automated_script.sh", "#!/bin/sh\necho installing\n");
        fs::permissions(folder / "home" / ".automated_script.sh", fs::perms(0755));
        writeWhole(folder / "run" / "omarchy-install" / "state.json", c.state);
        writeWhole(folder / "run" / "brisel" / "brisel-install.sh", "echo ours >> '" + log + "'\necho our-output\n" + c.ours + "\n");
        writeWhole(folder / "user-data", LinuxMedia::omarchyUserData());
        std::string script = python(folder / "user-data", "print(yaml.safe_load(open(sys.argv[1]))['write_files'][0]['content'], end='')");
        script = withPrefix(script, f, {"/run/", "/var/log/", "/dev/hvc0"});
        writeWhole(folder / "zlogin", script);
        const std::string output =
            shellOutput("HOME='" + f + "/home' PATH='" + f + "/bin':\"$PATH\" bash '" + f + "/zlogin' 2>&1");
        const std::string calls = readWhole(log);
        EXPECT_EQ(calls.find("systemctl poweroff") != std::string::npos, c.poweredOff) << calls << output;
        EXPECT_EQ(calls.find("ours\n") != std::string::npos, c.oursRan) << calls;
        if (c.oursRan) {
            EXPECT_NE(readWhole(folder / "var" / "log" / "omarchy-install.log").find("our-output"), std::string::npos)
                << "our part's output goes to the install's log";
            EXPECT_EQ(output.find("Brisel couldn't finish the install") != std::string::npos, !c.poweredOff) << output;
        }
    }
}

TEST(OmarchyAnswers, OurPartInstallsTheFirstStartAndTheAgentService) {
    testing::TemporaryFolder folder;
    const std::string f = folder.path().string();
    const std::string script = LinuxMedia::omarchyInstallScript();
    if (haveTool("shellcheck")) {
        writeWhole(folder / "brisel-install.sh", script);
        EXPECT_EQ(std::system(("shellcheck -S error '" + f + "/brisel-install.sh'").c_str()), 0);
    }
    for (const char* path : {"/bin", "/mnt/etc/systemd/system", "/mnt/etc/udev/rules.d", "/mnt/etc/skel/.config/hypr",
                             "/mnt/usr/share/omarchy/config/hypr", "/mnt/usr/lib/systemd"})
        fs::create_directories(f + path);
    for (const char* file : {"/mnt/etc/skel/.config/hypr/monitors.lua", "/mnt/usr/share/omarchy/config/hypr/monitors.lua"})
        writeWhole(f + file, "local omarchy_monitor_scale = \"auto\"\n");
    const std::string log = f + "/calls.log";
    for (const char* name : {"findmnt", "arch-chroot"}) {
        writeWhole(folder / "bin" / name, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> '" + log + "'\n");
        fs::permissions(folder / "bin" / name, fs::perms(0755));
    }
    writeWhole(folder / "run.sh", withPrefix(script, f, {"/mnt"}));
    ASSERT_EQ(shellOutput("PATH='" + f + "/bin':\"$PATH\" bash '" + f + "/run.sh' >/dev/null 2>&1; echo $?"), "0\n");
    const std::string calls = readWhole(log);
    EXPECT_NE(calls.find("arch-chroot " + f + "/mnt systemctl enable brisel-first-start.service"), std::string::npos) << calls;
    EXPECT_NE(calls.find("arch-chroot " + f + "/mnt systemctl enable brisel-spice-vdagent.service"), std::string::npos);
    const fs::path agent = folder / "mnt" / "usr" / "lib" / "brisel" / "spice-vdagent";
    EXPECT_EQ(fs::status(agent).permissions() & fs::perms::all, fs::perms(0755));
    if (haveTool("shellcheck")) {
        EXPECT_EQ(std::system(("shellcheck -S error '" + agent.string() + "'").c_str()), 0);
    }
    EXPECT_EQ(readWhole(folder / "mnt" / "usr" / "share" / "omarchy" / "config" / "hypr" / "monitors.lua"),
              "local omarchy_monitor_scale = 2\n");
    fs::create_directory_symlink("/lib/systemd/system", folder / "mnt" / "usr" / "lib" / "systemd" / "system");
    for (const char* unit : {"brisel-first-start.service", "brisel-spice-vdagent.service"}) {
        const std::string verify = shellOutput("systemd-analyze --root='" + f + "/mnt' verify /etc/systemd/system/" +
                                               std::string(unit) + " 2>&1; echo status $?");
        EXPECT_NE(verify.find("status 0"), std::string::npos) << unit << ": " << verify;
    }
}

}  // namespace
}  // namespace brisel
