#include "machine/agents/wire/JSONRPC.h"

#include "machine/agents/wire/VMControlFailure.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using nlohmann::json;

std::string readyAnswer(std::string_view line) {
    auto parsed = parseJSONRPCLine(line);
    auto* ready = std::get_if<JSONRPCReadyAnswer>(&parsed);
    return ready ? ready->line : "(not ready)";
}

TEST(JSONRPCLine, RefusesMalformedLinesWithTheirErrors) {
    const struct { const char* name; std::string line; std::string answer; } cases[] = {
        {"empty", "", R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {"text", R"("ping")", R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {"number", "7", R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
         R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})"},
        {"version 1", R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})"},
        {"method not text", R"({"jsonrpc":"2.0","id":1,"method":3})",
         R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})"},
        {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Request ID must be a string or number"},"id":null,"jsonrpc":"2.0"})"},
        {"true id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Request ID must be a string or number"},"id":null,"jsonrpc":"2.0"})"},
        {"array params", R"({"jsonrpc":"2.0","id":"x","method":"ping","params":[]})",
         R"({"error":{"code":-32602,"message":"params must be an object"},"id":"x","jsonrpc":"2.0"})"},
        {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}",
         R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readyAnswer(c.line), c.answer);
    }
}

TEST(JSONRPCLine, SizeLimitIsOneMebibyte) {
    std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
    std::string line = head + std::string(maximumAgentLineBytes - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(line.size(), maximumAgentLineBytes);
    EXPECT_TRUE(std::holds_alternative<JSONRPCRequest>(parseJSONRPCLine(line)));
    line.insert(head.size(), "a");
    EXPECT_EQ(readyAnswer(line), R"({"error":{"code":-32600,"message":"Request too large"},"id":null,"jsonrpc":"2.0"})");
}

TEST(JSONRPCLine, NotificationsAndRequests) {
    auto notification = parseJSONRPCLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":5})");
    ASSERT_TRUE(std::holds_alternative<JSONRPCNotification>(notification));
    EXPECT_EQ(std::get<JSONRPCNotification>(notification).params, json::object());
    auto request = parseJSONRPCLine(R"({"jsonrpc":"2.0","id":"a/b","method":"tools/list"})");
    ASSERT_TRUE(std::holds_alternative<JSONRPCRequest>(request));
    EXPECT_EQ(std::get<JSONRPCRequest>(request).id, "a/b");
    EXPECT_EQ(std::get<JSONRPCRequest>(request).params, json::object());
}

TEST(JSONRPCAnswer, EncodesCompactSortedAndUnescaped) {
    json empty = json::object();
    EXPECT_EQ(jsonRPCResponse(7, &empty), R"({"id":7,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(jsonRPCResponse("a", nullptr, JSONRPCError{-32601, "Method not found"}),
              R"({"error":{"code":-32601,"message":"Method not found"},"id":"a","jsonrpc":"2.0"})");
    json structured = toolStructuredResult(json{{"path", "a/b"}});
    EXPECT_EQ(structured["content"][0]["text"], R"({"path":"a/b"})");
    EXPECT_EQ(structured["structuredContent"]["path"], "a/b");
    json broken = toolTextResult("\xff");
    EXPECT_EQ(jsonRPCResponse(1, &broken), std::nullopt);
}

TEST(JSONRPCAnswer, OversizedAnswerBecomesTheSizeTextCountingTheNewline) {
    json id = 3;
    json result = toolTextResult("");
    std::string empty = *jsonRPCResponse(id, &result);
    // Grow the text so that the line plus its newline is exactly the limit: it stays.
    result = toolTextResult(std::string(maximumAgentLineBytes - 1 - empty.size(), 'x'));
    std::string fits = *jsonRPCResponse(id, &result);
    ASSERT_EQ(fits.size() + 1, maximumAgentLineBytes);
    EXPECT_EQ(limitAnswerSize(fits, id), fits);
    result = toolTextResult(std::string(maximumAgentLineBytes - empty.size(), 'x'));
    std::string over = *jsonRPCResponse(id, &result);
    json replaced = json::parse(limitAnswerSize(over, id));
    EXPECT_EQ(replaced["id"], 3);
    EXPECT_EQ(replaced["result"]["isError"], true);
    EXPECT_TRUE(replaced["result"]["content"][0]["text"].get<std::string>().starts_with(
        "The answer came to 1.0 MiB, more than one answer holds (1 MiB)"));
}

TEST(ToolArguments, Integers) {
    const struct { json value; std::optional<long long> expected; } cases[] = {
        {50, 50}, {3.0, 3}, {1, 1}, {51, std::nullopt}, {0, std::nullopt}, {2.5, std::nullopt},
        {"3", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        json arguments = {{"count", c.value}};
        if (c.expected) {
            EXPECT_EQ(integerArgument("count", arguments, 7, 1, 50), *c.expected);
        } else {
            try {
                integerArgument("count", arguments, 7, 1, 50);
                ADD_FAILURE() << "accepted";
            } catch (const VMControlFailure& failure) {
                EXPECT_EQ(failure.message(), "count must be an integer in 1\u202650.");
            }
        }
    }
    EXPECT_EQ(integerArgument("count", json::object(), 7, 1, 50), 7);
}

TEST(ToolArguments, BooleansTextEncodingAndUnexpected) {
    EXPECT_FALSE(booleanArgument("on", {{"on", false}}, true));
    for (json bad : {json(0), json("false"), json(nullptr)}) {
        EXPECT_THROW(booleanArgument("on", {{"on", bad}}, true), VMControlFailure);
    }
    EXPECT_EQ(stringArgument("message", {{"message", "  hi \n"}}, 80), "hi");
    EXPECT_EQ(stringArgument("message", json::object(), 80), std::nullopt);
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += "e\u0301";  // one character of two code points
    EXPECT_EQ(stringArgument("message", {{"message", eighty}}, 80), eighty);
    for (json bad : {json("   "), json(""), json(eighty + "x"), json(5)}) {
        try {
            stringArgument("message", {{"message", bad}}, 80);
            ADD_FAILURE() << bad.dump();
        } catch (const VMControlFailure& failure) {
            EXPECT_EQ(failure.message(), "message must be text of 1 to 80 characters.");
        }
    }
    EXPECT_EQ(outputEncoding(json::object()), OutputEncoding::text);
    EXPECT_EQ(outputEncoding({{"encoding", "base64"}}), OutputEncoding::base64);
    EXPECT_THROW(outputEncoding({{"encoding", "Base64"}}), VMControlFailure);
    EXPECT_THROW(outputEncoding({{"encoding", 1}}), VMControlFailure);
    try {
        rejectUnexpectedArguments({{"zeta", 1}, {"alpha", 2}, {"mode", 3}}, {"mode"});
        ADD_FAILURE();
    } catch (const VMControlFailure& failure) {
        EXPECT_EQ(failure.message(), "Unexpected argument alpha, zeta. See this tool's input schema.");
    }
}

TEST(ToolArguments, RequestKeysTellNumbersFromText) {
    EXPECT_EQ(requestKey(7), "n:7");
    EXPECT_EQ(requestKey("7"), "s:7");
    EXPECT_NE(requestKey(7), requestKey("7"));
    EXPECT_EQ(requestKey(7.0), "n:7");
}

TEST(Characters, CutKeepsWholeCharacters) {
    EXPECT_EQ(characterCount("🇫🇷e\u0301a"), 3u);
    EXPECT_EQ(cutText("abcdef", 4), "abc\u2026");
    EXPECT_EQ(cutText("abcd", 4), "abcd");
    EXPECT_EQ(cutText("🇫🇷🇫🇷🇫🇷", 2), "🇫🇷\u2026");
}

TEST(Initialize, ResultShape) {
    EXPECT_EQ(encodeAnswerJSON(initializeResult("hi")),
              R"({"capabilities":{"tools":{"listChanged":false}},"instructions":"hi","protocolVersion":"2025-06-18",)"
              R"("serverInfo":{"name":"brisel","version":"2.0"}})");
}

}  // namespace
}  // namespace brisel
