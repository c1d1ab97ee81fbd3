#include "app/containers/ContainerFailure.h"

#include "app/containers/ContainerPaths.h"
#include "shared/codingagents/DotFile.h"
#include "shared/model/LibraryPaths.h"

namespace brisel {

namespace {

constexpr const char* genericSentence =
    "Containers didn't start. Click Try Again. If that doesn't help, Help \xE2\x80\xBA Show Logs in Finder shows its log, "
    "Containers.log, for a bug report.";

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

bool ContainerFailure::operator==(const ContainerFailure& other) const { return reason == other.reason; }

std::filesystem::path ContainerFailure::currentSocket() {
    return ContainerPaths{LibraryPaths::fromDefaults().containers()}.socket();
}

std::string ContainerFailure::text() const { return text(currentSocket()); }
std::string ContainerFailure::reportText() const { return reportText(currentSocket()); }

std::string ContainerFailure::text(const std::filesystem::path& socket) const {
    return std::visit(Overloaded{
                          [&](const ContainerEngineFailure& engine) -> std::string {
                              using Code = ContainerEngineFailure::Code;
                              if (engine.code == Code::folderInUse || engine.code == Code::socketInUse)
                                  return "Another container engine is using " + DotFile::displayPath(socket) +
                                         ". Quit it, then click Try Again.";
                              return genericSentence;
                          },
                          [](const Install& install) { return install.text; },
                          [](const Agent& agent) { return agent.text; },
                          [](const NotStopped& failure) {
                              return "macOS didn't let Brisel stop containers in the background (" + failure.reason +
                                     "). Click Try Again. If that doesn't help, turn off Brisel in System Settings \xE2\x80\xBA "
                                     "General \xE2\x80\xBA Login Items \xE2\x80\xBA Allow in the Background.";
                          },
                          [](const Crashed&) -> std::string { return genericSentence; },
                          [](const NotAnswering&) -> std::string { return genericSentence; },
                      },
                      reason);
}

std::string ContainerFailure::reportCode() const {
    return std::visit(Overloaded{
                          [](const ContainerEngineFailure& engine) { return std::string(ContainerEngineFailure::codeName(engine.code)); },
                          [](const Install&) { return std::string("install"); },
                          [](const Agent&) { return std::string("launchAgent"); },
                          [](const NotStopped&) { return std::string("notStopped"); },
                          [](const Crashed&) { return std::string("crashed"); },
                          [](const NotAnswering&) { return std::string("notAnswering"); },
                      },
                      reason);
}

std::string ContainerFailure::reportText(const std::filesystem::path& socket) const {
    return std::visit(Overloaded{
                          [](const ContainerEngineFailure& engine) { return "The container engine didn't start: " + engine.message; },
                          [](const Install& install) { return "The Linux kernel didn't download or unpack (" + install.text + ")."; },
                          [](const Agent& agent) { return "macOS didn't start the container engine (" + agent.text + ")."; },
                          [](const NotStopped& failure) {
                              return "macOS didn't let Brisel stop the container engine (" + failure.reason +
                                     "): it goes on running in the background, and starts again at each login.";
                          },
                          [](const Crashed&) { return std::string("The container engine ended three times within 2 minutes."); },
                          [&](const NotAnswering&) { return "The container engine didn't answer at " + socket.string() + "."; },
                      },
                      reason);
}

}  // namespace brisel
