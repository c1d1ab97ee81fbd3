#pragma once
// brisel_act's actions as parsed from the agent's arguments, before anything touches the machine.
// Coordinates are screenshot pixels.
#include "machine/agents/VMControlServer.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisel {

struct ActPoint {
    double x = 0, y = 0;
    bool operator==(const ActPoint&) const = default;
};
struct ActRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ActRect&) const = default;
};

struct VMControlServer::Target {
    struct Text {
        std::string text;
        std::optional<long long> nth;
        std::optional<ActRect> within;
        std::optional<ActPoint> near;
        bool operator==(const Text&) const = default;
    };
    struct Reference {
        long long number = 0;
        bool operator==(const Reference&) const = default;
    };
    struct Element {
        long long number = 0;
        bool operator==(const Element&) const = default;
    };
    std::variant<ActPoint, Text, Reference, Element> value;
    bool operator==(const Target&) const = default;
};

struct VMControlServer::Condition {
    struct Text {
        std::string text;
        bool gone = false;
        std::optional<ActRect> within;
        bool operator==(const Text&) const = default;
    };
    struct Changed {
        std::optional<ActRect> within;
        bool operator==(const Changed&) const = default;
    };
    struct Settled {
        bool operator==(const Settled&) const = default;
    };
    std::variant<Text, Changed, Settled> value;
    bool operator==(const Condition&) const = default;
};

struct VMControlServer::Step {
    using Chord = std::vector<VMControlKey>;
    enum class WaitKind { wait, expect };
    struct Click { int bit = 1; int count = 1; std::optional<Target> target; Chord modifiers; };
    struct Move { Target target; };
    struct Drag { std::optional<Target> from; Target to; long long milliseconds = 300; Chord modifiers; };
    struct ButtonDown { std::optional<Target> target; };
    struct ButtonUp { std::optional<Target> target; };
    struct Scroll { int dx = 0; int dy = 0; std::optional<Target> target; Chord modifiers; };
    struct Type { std::string text; };
    struct Key { std::vector<Chord> chords; long long repeat = 1; };
    struct HoldKey { Chord chord; double seconds = 0; };
    struct KeyDown { Chord chord; };
    struct KeyUp { Chord chord; };
    struct Sleep { double seconds = 0; };
    struct Wait { Condition condition; long long timeout = 10000; WaitKind kind = WaitKind::wait; };
    struct Zoom { ActRect region; };
    struct Screenshot {};
    struct CursorPosition {};
    std::variant<Click, Move, Drag, ButtonDown, ButtonUp, Scroll, Type, Key, HoldKey, KeyDown, KeyUp, Sleep, Wait, Zoom,
                 Screenshot, CursorPosition>
        value;
};

struct VMControlServer::Action {
    std::string name;
    Step step;
};

struct VMControlServer::ActArguments {
    std::vector<Action> actions;
    std::string observe;
    bool settle = true;
    bool lockScreen = false;
    long long timeoutMs = 20000;
    bool mask = false;
    std::optional<std::string> maskMessage;
};

}  // namespace brisel
