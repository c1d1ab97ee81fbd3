#include "app/containers/DockerContainerRecords.h"
#include "app/containers/DockerEngineRecords.h"
#include "foundation/JSONRecord.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace brisel {
namespace {

using nlohmann::json;

TEST(DockerContainerRecords, EmptyObjectsAndLists) {
    EXPECT_EQ(DockerContainerSummary::decode(json::object()), DockerContainerSummary{});
    EXPECT_EQ(DockerContainerDetails::decode(json::object()), DockerContainerDetails{});
    EXPECT_EQ(DockerContainerDetails::Config::decode(json::object()), DockerContainerDetails::Config{});
    EXPECT_TRUE(DockerContainerSummary::decodeList(json::array()).empty());
}

TEST(DockerContainerRecords, ASummaryAsTheEngineSendsIt) {
    json answer = json::parse(R"([{
        "Id": "8dfafdbc3a40", "Names": ["/web"], "Image": "nginx:latest", "ImageID": "sha256:e4720093a3c1",
        "Command": "nginx -g 'daemon off;'", "Created": 1367854155, "State": "running", "Status": "Up 2 hours",
        "Labels": {"com.docker.compose.project": "site"},
        "Ports": [{"PrivatePort": 80, "Type": "tcp"}, {"IP": "0.0.0.0", "PrivatePort": 443, "PublicPort": 8443, "Type": "tcp"}],
        "Mounts": [{"Type": "volume", "Name": "data", "Source": "", "Destination": "/data", "RW": true, "Mode": "z"}],
        "HostConfig": {"NetworkMode": "bridge", "RestartPolicy": {"Name": "always", "MaximumRetryCount": 0}},
        "NetworkSettings": {"Networks": {"bridge": {"NetworkID": "7ea29fc1412292a2", "IPAddress": "172.17.0.2",
                                                    "Gateway": "172.17.0.1", "MacAddress": "02:42:ac:11:00:02"}}},
        "SizeRw": 12288
    }])");
    auto list = DockerContainerSummary::decodeList(answer);
    ASSERT_EQ(list.size(), 1u);
    const DockerContainerSummary& s = list[0];
    EXPECT_EQ(s.names, (std::vector<std::string>{"/web"}));
    EXPECT_EQ(s.created, 1367854155);
    ASSERT_TRUE(s.ports);
    EXPECT_EQ((*s.ports)[0], (DockerContainerSummary::Port{std::nullopt, 80, std::nullopt, "tcp"}));
    EXPECT_EQ((*s.ports)[1].publicPort, 8443);
    EXPECT_EQ(s.mounts->at(0).rw, true);
    EXPECT_EQ(s.hostConfig->restartPolicy->name, "always");
    EXPECT_EQ(s.hostConfig->autoRemove, std::nullopt);
    EXPECT_EQ(s.networkSettings->networks->at("bridge").ipAddress, "172.17.0.2");
    // What is written reads back as the same record.
    EXPECT_EQ(DockerContainerSummary::decode(s.encode()), s);

    DockerContainerSummary other = s;
    other.status = "Up 3 hours";
    EXPECT_NE(other, s);
}

TEST(DockerContainerRecords, WrongTypesFailTheWholeRecordAndList) {
    const char* summaries[] = {
        R"({"Created": "1367854155"})",
        R"({"Created": 1.5})",
        R"({"Created": 18446744073709551616})",
        R"({"Names": "/web"})",
        R"({"Names": ["/web", 1]})",
        R"({"Labels": {"a": 1}})",
        R"({"Labels": {"a": null}})",
        R"({"Ports": [{"PublicPort": "80"}]})",
        R"({"Mounts": [{"RW": 1}]})",
        R"({"NetworkSettings": {"Networks": {"bridge": []}}})",
        R"({"HostConfig": []})",
    };
    for (const char* text : summaries) {
        EXPECT_THROW(DockerContainerSummary::decode(json::parse(text)), JSONRecord::Failure) << text;
        json list = json::array({json::object(), json::parse(text)});
        EXPECT_THROW(DockerContainerSummary::decodeList(list), JSONRecord::Failure) << text;
    }
    EXPECT_THROW(DockerContainerSummary::decodeList(json::object()), JSONRecord::Failure);
    // Null is absence, never an empty value.
    DockerContainerSummary nulls = DockerContainerSummary::decode(json::parse(R"({"Names": null, "Labels": null, "Id": null})"));
    EXPECT_EQ(nulls, DockerContainerSummary{});
}

TEST(DockerContainerRecords, DetailsWithPortsAndTheLenientConfiguration) {
    json answer = json::parse(R"({
        "Id": "8dfafdbc3a40", "Name": "/web", "Created": "2024-01-02T03:04:05.123456789Z", "RestartCount": 2,
        "State": {"Status": "running", "Running": true, "Paused": false, "ExitCode": 0,
                  "StartedAt": "2024-01-02T03:04:06Z", "FinishedAt": "0001-01-01T00:00:00Z", "Health": {"Status": "healthy"}},
        "Config": {"Hostname": 5, "Cmd": "sleep 10", "Entrypoint": [], "Volumes": ["/data"],
                   "ExposedPorts": {"80/tcp": {}, "443/tcp": null}, "Env": ["A=1"], "Tty": false},
        "NetworkSettings": {"Ports": {"80/tcp": null, "443/tcp": [{"HostIp": "0.0.0.0", "HostPort": "8443"}]}}
    })");
    DockerContainerDetails d = DockerContainerDetails::decode(answer);
    EXPECT_EQ(d.created, "2024-01-02T03:04:05.123456789Z");
    EXPECT_EQ(d.state->health->status, "healthy");
    ASSERT_TRUE(d.config);
    EXPECT_EQ(d.config->hostname, std::nullopt);
    EXPECT_EQ(d.config->volumes, std::nullopt);
    EXPECT_EQ(d.config->cmd, (std::vector<std::string>{"sleep 10"}));
    EXPECT_EQ(d.config->entrypoint, std::vector<std::string>{});
    EXPECT_EQ(d.config->env, (std::vector<std::string>{"A=1"}));
    ASSERT_TRUE(d.config->exposedPorts);
    EXPECT_EQ(d.config->exposedPorts->size(), 2u);
    ASSERT_TRUE(d.networkSettings->ports);
    const auto& ports = *d.networkSettings->ports;
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports.at("80/tcp"), std::nullopt);
    ASSERT_TRUE(ports.at("443/tcp"));
    EXPECT_EQ(ports.at("443/tcp")->at(0).hostPort, "8443");

    json written = d.encode();
    EXPECT_TRUE(written["NetworkSettings"]["Ports"]["80/tcp"].is_null());
    EXPECT_EQ(written["Config"]["ExposedPorts"]["443/tcp"], json::object());
    EXPECT_EQ(written["Config"]["Cmd"], json::array({"sleep 10"}));
    EXPECT_EQ(DockerContainerDetails::decode(written), d);

    const char* volumes = R"({"Config": {"Volumes": {"/data": {}}}})";
    EXPECT_EQ(DockerContainerDetails::decode(json::parse(volumes)).config->volumes->count("/data"), 1u);
    EXPECT_NE(DockerContainerDetails::decode(json::parse(R"({"Config": {"Labels": {}}})")),
              DockerContainerDetails::decode(json::parse(R"({"Config": {}})")));

    const char* failing[] = {
        R"({"NetworkSettings": {"Ports": {"443/tcp": [{"HostPort": 8443}]}}})",
        R"({"NetworkSettings": {"Ports": []}})",
        R"({"Config": {"Cmd": 5}})",
        R"({"Config": {"Cmd": ["a", 5]}})",
        R"({"Config": {"Entrypoint": {}}})",
        R"({"Config": {"ExposedPorts": ["80/tcp"]}})",
        R"({"Config": []})",
        R"({"State": {"Running": 1}})",
        R"({"Created": 1367854155})",
    };
    for (const char* text : failing)
        EXPECT_THROW(DockerContainerDetails::decode(json::parse(text)), JSONRecord::Failure) << text;
}

double seconds(const std::optional<DockerTime>& time) { return time->time_since_epoch().count(); }

TEST(DockerDates, ReadsRFC3339ByteByByte) {
    const struct {
        const char* text;
        double expected;
    } good[] = {
        {"2024-01-02T03:04:05.123456789Z", 1704164645.123456789},
        {"2024-03-05T10:20:30.5+01:00", 1709630430.5},
        {"2023-12-31T23:59:60Z", 1704067200},
        {"2023-02-31T00:00:00Z", 1677801600},  // runs on into March
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01t00:00:00z", 0},
        {"1970-01-01 00:00:00Z", 0},
        {"1970-01-02T00:00:00+99:99", 86400 - 99 * 3600 - 99 * 60},
        {"1969-12-31T23:59:59-00:00", -1},
        {"0002-03-01T00:00:00Z", -62098963200},
    };
    for (const auto& c : good) {
        auto time = dockerDateParse(c.text);
        ASSERT_TRUE(time) << c.text;
        EXPECT_NEAR(seconds(time), c.expected, 1e-6) << c.text;
    }
    const char* bad[] = {
        "0001-01-01T00:00:00Z", "2024-01-02T03:04:05",    "2024-01-02T03:04:05.Z",  "2024-01-02T03:04:05.123",
        "2024-01-02T03:04:05+0100", "2024-01-02T03:04:05Z ", "2024-13-02T03:04:05Z", "2024-01-02T24:04:05Z",
        "2024-01-00T03:04:05Z", "2024-01-02X03:04:05Z",    "2024-01-02T03:04:5xZ",  "+024-01-02T03:04:05Z",
        "",                     "2024-01-02T03:04:05+01:0a", "2024-01-02T03:04:05+01:00:00",
    };
    for (const char* text : bad) EXPECT_EQ(dockerDateParse(text), std::nullopt) << text;
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST(DockerEngineRecords, EmptyObjectsReadAsAbsentFields) {
    EXPECT_EQ(DockerImageSummary::decode(json::object()), DockerImageSummary{});
    EXPECT_EQ(DockerImageDetails::decode(json::object()), DockerImageDetails{});
    EXPECT_EQ(DockerVolumeList::decode(json::object()), DockerVolumeList{});
    EXPECT_EQ(DockerEventMessage::decode(json::object()), DockerEventMessage{});
    EXPECT_EQ(DockerIDResponse::decode(json::object()), DockerIDResponse{});
    EXPECT_EQ(DockerProgressMessage::decode(json::object()), DockerProgressMessage{});
}

TEST(DockerEngineRecords, ImagesAndTheirForgivingConfiguration) {
    EXPECT_EQ(DockerImageSummary::decode(json::parse(R"({"RepoTags": null})")).repoTags, std::nullopt);
    EXPECT_EQ(DockerImageSummary::decode(json::parse(R"({"RepoTags": []})")).repoTags, std::vector<std::string>{});
    EXPECT_THROW(DockerImageSummary::decode(json::parse(R"({"Created": "2024-01-02T03:04:05Z"})")), JSONRecord::Failure);
    EXPECT_THROW(DockerImageSummary::decodeList(json::parse(R"([{}, {"Size": "1"}])")), JSONRecord::Failure);
    EXPECT_EQ(DockerImageDetails::decode(json::parse(R"({"Created": "2024-01-02T03:04:05Z"})")).created,
              "2024-01-02T03:04:05Z");

    for (const char* config : {R"("text")", R"({"Tty": "yes"})", R"({"Cmd": 5})"}) {
        SCOPED_TRACE(config);
        DockerImageDetails d = DockerImageDetails::decode(
            json::parse(std::string(R"({"Id": "sha256:1", "Os": "linux", "Architecture": "arm64", "Config": )") + config + "}"));
        EXPECT_EQ(d.config, std::nullopt);
        EXPECT_EQ(d.id, "sha256:1");
        EXPECT_EQ(d.architecture, "arm64");
    }
    DockerImageDetails d = DockerImageDetails::decode(
        json::parse(R"({"Size": 5, "Config": {"ExposedPorts": {"80/tcp": {}}, "Cmd": ["nginx"]}})"));
    ASSERT_TRUE(d.config);
    EXPECT_EQ(d.config->exposedPorts->count("80/tcp"), 1u);
    EXPECT_EQ(DockerImageDetails::decode(d.encode()), d);
    EXPECT_THROW(DockerImageDetails::decode(json::parse(R"({"Size": "5"})")), JSONRecord::Failure);
}

TEST(DockerEngineRecords, VolumesEventsCreationAndProgress) {
    DockerVolumeList volumes = DockerVolumeList::decode(json::parse(
        R"({"Volumes": [{"Name": "data", "Driver": "local", "Labels": {"a": "b"}, "Scope": "local"}], "Warnings": null})"));
    ASSERT_EQ(volumes.volumes->size(), 1u);
    EXPECT_EQ(volumes.volumes->at(0).labels->at("a"), "b");
    EXPECT_FALSE(volumes.encode().contains("Warnings"));
    EXPECT_THROW(DockerVolumeList::decode(json::parse(R"({"Volumes": [{"Name": 1}]})")), JSONRecord::Failure);

    DockerEventMessage event = DockerEventMessage::decode(
        json::parse(R"({"Type": "container", "Action": "start", "Actor": {"ID": "abc", "Attributes": {"name": "web"}}})"));
    EXPECT_EQ(event.time, std::nullopt);
    ASSERT_TRUE(event.actor);
    EXPECT_EQ(event.actor->attributes->at("name"), "web");
    EXPECT_EQ(DockerEventMessage::decode(event.encode()), event);
    EXPECT_THROW(DockerEventMessage::decode(json::parse(R"({"timeNano": 1.5})")), JSONRecord::Failure);

    DockerIDResponse created = DockerIDResponse::decode(json::parse(R"({"Id": "abc", "Warnings": []})"));
    EXPECT_EQ(created.warnings, std::vector<std::string>{});

    using Progress = DockerProgressMessage;
    auto made = [](auto fill) {
        Progress m;
        fill(m);
        return m;
    };
    const struct {
        const char* line;
        Progress expected;
    } progress[] = {
        {R"({"aux": {"BriselDownloadBytes": 123456789}})", made([](Progress& m) { m.aux = Progress::Aux{123456789}; })},
        {R"({"aux": {"Tag": "latest"}})", made([](Progress& m) { m.aux = Progress::Aux{}; })},
        {R"({"status": "Downloading", "id": "a1", "progressDetail": {}})", made([](Progress& m) {
             m.status = "Downloading";
             m.id = "a1";
             m.progressDetail = Progress::ProgressDetail{};
         })},
        {R"({"progressDetail": {"current": 5, "total": 10}})",
         made([](Progress& m) { m.progressDetail = Progress::ProgressDetail{5, 10}; })},
        {R"({"error": "denied", "errorDetail": {"message": "denied"}})", made([](Progress& m) {
             m.error = "denied";
             m.errorDetail = Progress::ErrorDetail{"denied"};
         })},
    };
    for (const auto& c : progress) {
        DockerProgressMessage m = DockerProgressMessage::decode(json::parse(c.line));
        EXPECT_EQ(m, c.expected) << c.line;
        EXPECT_EQ(DockerProgressMessage::decode(m.encode()), m) << c.line;
    }
    EXPECT_THROW(DockerProgressMessage::decode(json::parse(R"({"progressDetail": {"current": "5"}})")), JSONRecord::Failure);
}

}  // namespace
}  // namespace brisel
