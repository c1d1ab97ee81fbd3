// Argument sets: flags and values parsed from a template, numbers and percentages, printing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VuziTestEnvironment.h"

namespace {

struct args *
parseWords(const char *tmpl, std::vector<const char *> words, std::string *error)
{
	vuzi_test_setup();
	struct args_parse parse = { tmpl, 0, -1, nullptr };
	words.insert(words.begin(), "cmd");
	struct args_value *values = args_from_vector((int)words.size(), (char **)words.data());
	char *cause = nullptr;
	struct args *args = args_parse(&parse, values, (u_int)words.size(), &cause);
	args_free_values(values, (u_int)words.size());
	free(values);
	if (cause != nullptr) {
		*error = cause;
		free(cause);
	}
	return args;
}

std::string
printed(struct args *args)
{
	char *s = args_print(args);
	std::string out(s);
	free(s);
	return out;
}

} // namespace

TEST(Arguments, FlagsAndOptionalValues)
{
	std::string error;
	struct args *args = parseWords("D::L::MR::Tt:U::x:y:Z", { "-D", "-5" }, &error);
	ASSERT_NE(args, nullptr) << error;
	EXPECT_STREQ(args_get(args, 'D'), "-5");
	args_free(args);

	args = parseWords("D::L::MR::Tt:U::x:y:Z", { "-D", "-t", "%1" }, &error);
	ASSERT_NE(args, nullptr) << error;
	EXPECT_EQ(args_get(args, 'D'), nullptr);
	EXPECT_TRUE(args_has(args, 'D'));
	EXPECT_STREQ(args_get(args, 't'), "%1");
	args_free(args);

	args = parseWords("D::L::MR::Tt:U::x:y:Z", { "-MZ", "-D" }, &error);
	ASSERT_NE(args, nullptr);
	EXPECT_EQ(printed(args), "-MZ -D --");
	args_free(args);

	args = parseWords("ab:", { "-ab" }, &error);
	EXPECT_EQ(args, nullptr);
	EXPECT_EQ(error, "-b expects an argument");

	args = parseWords("a", { "-", "--x" }, &error);
	ASSERT_NE(args, nullptr);
	EXPECT_EQ(args_count(args), 2u);
	args_free(args);
	args = parseWords("a", { "--", "-a" }, &error);
	ASSERT_NE(args, nullptr);
	EXPECT_EQ(args_count(args), 1u);
	EXPECT_FALSE(args_has(args, 'a'));
	args_free(args);

	EXPECT_EQ(parseWords("a", { "-%" }, &error), nullptr);
	EXPECT_EQ(error, "invalid flag -%");
	error.clear();
	EXPECT_EQ(parseWords("a", { "-?" }, &error), nullptr);
	EXPECT_EQ(error, "");
}

TEST(Arguments, NumbersAndPercentages)
{
	std::string error;
	struct args *args = parseWords("p:n:e:", { "-p", "50%", "-n", "12", "-e", "" }, &error);
	ASSERT_NE(args, nullptr);
	char *cause = nullptr;
	EXPECT_EQ(args_percentage(args, 'p', 0, 100, 81, &cause), 40);
	EXPECT_EQ(cause, nullptr);
	EXPECT_EQ(args_strtonum(args, 'n', 0, 10, &cause), 0);
	EXPECT_STREQ(cause, "too large");
	free(cause);
	EXPECT_EQ(args_strtonum_and_expand(args, 'n', 0, 100, nullptr, &cause), 12);
	EXPECT_EQ(args_percentage(args, 'e', 0, 100, 10, &cause), 0);
	EXPECT_STREQ(cause, "empty");
	free(cause);
	EXPECT_EQ(args_percentage(args, 'x', 0, 100, 10, &cause), 0);
	EXPECT_STREQ(cause, "missing");
	free(cause);
	EXPECT_EQ(args_string_percentage("1000%", 0, 10000, 10, &cause), 100);
	EXPECT_EQ(args_string_percentage("1001%", 0, 10000, 10, &cause), 0);
	EXPECT_STREQ(cause, "too large");
	free(cause);
	args_free(args);
}

TEST(Arguments, EscapingAndTemplates)
{
	vuzi_test_setup();
	const struct {
		const char *in, *out;
	} cases[] = {
		{ "", "''" }, { "a b", "\"a b\"" }, { "say\"hi\"", "'say\"hi\"'" }, { ";", "\\;" },
		{ "~", "\\~" }, { "~/x", "\\~/x" }, { "plain", "plain" }, { "tab\there", "tab\\there" },
	};
	for (const auto &c : cases) {
		char *s = args_escape(c.in);
		EXPECT_STREQ(s, c.out) << c.in;
		free(s);
	}

	char *s = cmd_template_replace("run %1", "a;b", 1);
	EXPECT_STREQ(s, "run a;b");
	free(s);
	s = cmd_template_replace("run %1%", "a;b", 1);
	EXPECT_STREQ(s, "run a\\;b");
	free(s);
	s = cmd_template_replace("'%%' and %%", "it's", 1);
	EXPECT_STREQ(s, "'it'\\''s' and %%");
	free(s);

	char shortBuffer[] = { 'a', '\0', 'b' };
	char **unpacked = nullptr;
	EXPECT_EQ(cmd_unpack_argv(shortBuffer, sizeof shortBuffer, 3, &unpacked), -1);
	EXPECT_EQ(unpacked, nullptr);
	char buf[16];
	const char *words[] = { "new", "-d" };
	ASSERT_EQ(cmd_pack_argv(2, (char **)words, buf, sizeof buf), 0);
	char **out = nullptr;
	ASSERT_EQ(cmd_unpack_argv(buf, sizeof buf, 2, &out), 0);
	EXPECT_STREQ(out[0], "new");
	EXPECT_STREQ(out[1], "-d");
	cmd_free_argv(2, out);
	EXPECT_EQ(cmd_unpack_argv(buf, sizeof buf, 1001, &out), -1);
	EXPECT_EQ(cmd_pack_argv(2, (char **)words, buf, 5), -1);
}

TEST(CommandTable, EveryCommandAliasAndTemplate)
{
	vuzi_test_setup();
	EXPECT_EQ(cmd_table_size, 92u);
	for (size_t i = 0; i < cmd_table_size; i++) {
		const struct cmd_entry *entry = &cmd_table[i];
		SCOPED_TRACE(entry->name);
		char *cause = nullptr;
		EXPECT_EQ(cmd_find(entry->name, &cause), entry);
		if (entry->alias != nullptr) {
			EXPECT_EQ(cmd_find(entry->alias, &cause), entry);
		}
		if (i > 0) {
			EXPECT_LT(strcmp(cmd_table[i - 1].name, entry->name), 0);
		}
		/* Every flag letter of the template parses. */
		for (const char *t = entry->args.template_; *t != '\0'; t++) {
			if (*t == ':')
				continue;
			std::string flag = std::string("-") + *t;
			bool takes = t[1] == ':';
			std::vector<const char *> words = { entry->name, flag.c_str() };
			if (takes)
				words.push_back("1");
			struct args_value *values = args_from_vector((int)words.size(), (char **)words.data());
			struct args *args = args_parse(&entry->args, values, (u_int)words.size(), &cause);
			if (args != nullptr)
				args_free(args);
			else if (cause != nullptr) {
				EXPECT_EQ(std::string(cause).find("flag"), std::string::npos) << cause;
				free(cause);
				cause = nullptr;
			}
			args_free_values(values, (u_int)words.size());
			free(values);
		}
	}
	char *cause = nullptr;
	EXPECT_EQ(cmd_find("new", &cause)->name, std::string("new-session"));
	EXPECT_EQ(cmd_find("new-s", &cause)->name, std::string("new-session"));
	EXPECT_EQ(cmd_find("lis", &cause), nullptr);
	EXPECT_STREQ(cause, "ambiguous command: lis, could be: list-buffers, list-clients, "
	    "list-commands, list-keys, list-panes, list-sessions, list-windows");
	free(cause);
}
