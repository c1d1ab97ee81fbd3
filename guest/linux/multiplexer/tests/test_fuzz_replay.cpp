// Replays every saved fuzzer input through its parser: none may crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "guest/linux/multiplexer/fuzzing.h"

namespace {

void
replay(const char *folder, int (*entry)(const uint8_t *, size_t))
{
	std::filesystem::path dir = std::filesystem::path("../fuzz/inputs") / folder;
	ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
	int files = 0;
	for (const auto &file : std::filesystem::directory_iterator(dir)) {
		SCOPED_TRACE(file.path().string());
		std::ifstream in(file.path(), std::ios::binary);
		std::ostringstream data;
		data << in.rdbuf();
		std::string bytes = data.str();
		EXPECT_EQ(entry((const uint8_t *)bytes.data(), bytes.size()), 0);
		files++;
	}
	EXPECT_GT(files, 0);
}

} // namespace

TEST(FuzzReplay, InputParser)
{
	replay("input_parser", vuzi_fuzz_input_parser);
}

TEST(FuzzReplay, CommandParser)
{
	replay("command_parser", vuzi_fuzz_command_parser);
}

TEST(FuzzReplay, StylesAndColours)
{
	replay("styles_and_colours", vuzi_fuzz_styles_and_colours);
}

TEST(FuzzReplay, MessageFraming)
{
	replay("message_framing", vuzi_fuzz_message_framing);
}

TEST(FuzzReplay, FormatExpansion)
{
	replay("format_expansion", vuzi_fuzz_format_expansion);
}

TEST(FuzzReplay, LayoutString)
{
	replay("layout_string", vuzi_fuzz_layout_string);
}

TEST(FuzzReplay, ClientTerminalInput)
{
	replay("client_terminal_input", vuzi_fuzz_client_terminal_input);
}

TEST(FuzzReplay, ServerMessages)
{
	replay("server_messages", vuzi_fuzz_server_messages);
}

TEST(FuzzReplay, TargetStrings)
{
	replay("target_strings", vuzi_fuzz_target_strings);
}

TEST(FuzzReplay, Json)
{
	replay("json", vuzi_fuzz_json);
}

TEST(FuzzReplay, ControlInput)
{
	replay("control_input", vuzi_fuzz_control_input);
}

TEST(FuzzReplay, Subscriptions)
{
	replay("subscriptions", vuzi_fuzz_subscriptions);
}
