// The command language: text and split command lines parse into the command lists the
// language defines, with its quoting, expansions, conditions and error texts.
#include <gtest/gtest.h>

#include <string>

#include "VuziTestEnvironment.h"

namespace {

struct ParseOutcome {
	bool ok;
	std::string text; // the printed list, or the error
};

ParseOutcome
parseText(const std::string &text, const char *file = nullptr)
{
	vuzi_test_setup();
	struct cmd_parse_input pi;
	memset(&pi, 0, sizeof pi);
	pi.file = file;
	pi.line = 1;
	struct cmd_parse_result *pr = cmd_parse_from_buffer(text.data(), text.size(), &pi);
	ParseOutcome out;
	if (pr->status == CMD_PARSE_ERROR) {
		out.ok = false;
		out.text = pr->error;
		free(pr->error);
		return out;
	}
	char *s = cmd_list_print(pr->cmdlist, 0);
	out.ok = true;
	out.text = s;
	free(s);
	cmd_list_free(pr->cmdlist);
	return out;
}

std::string
envValue(const char *name)
{
	struct environ_entry *e = environ_find(global_environ, name);
	if (e == nullptr)
		return "<unset>";
	return e->value == nullptr ? "<cleared>" : e->value;
}

} // namespace

TEST(CommandParser, QuotingEscapesAndComments)
{
	vuzi_test_setup();
	environ_set(global_environ, "HOME", 0, "/home/tester");
	environ_set(global_environ, "FOO", 0, "bar");
	const struct {
		const char *input;
		const char *printed;
	} cases[] = {
		{ "display-message 'a b'", "display-message \"a b\"" },
		{ "display-message \"a b\"", "display-message \"a b\"" },
		{ "display-message a'b'c", "display-message abc" },
		{ "display-message 'x;y' ; kill-server", "display-message \"x;y\" ; kill-server" },
		{ "display-message \"unterminated", "display-message unterminated" },
		{ "new-window \\\n -d", "new-window -d" },
		{ "display-message \\101", "display-message A" },
		{ "display-message \\u00e9", "display-message \xc3\xa9" },
		{ "send-keys $FOO/x ${FOO}/y", "send-keys bar/x bar/y" },
		{ "display-message ~/x", "display-message /home/tester/x" },
		{ "send-keys $1 $= \"$ \"", "send-keys \"$1\" \"$=\" \"$ \"" },
		{ "display-message '$FOO'", "display-message \"\\$FOO\"" },
		{ "# a comment\ndisplay-message x # trailing", "display-message x" },
		{ "display-message \\;", "display-message \\;" },
		{ "set-environment X Y=1", "set-environment X Y=1" },
		{ "kill-server ; ;", "kill-server" },
		{ "display-message x\nkill-server", "display-message x ;; kill-server" },
		{ "kill-server\r\nkill-server", "kill-server ;; kill-server" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.input);
		ParseOutcome out = parseText(c.input);
		ASSERT_TRUE(out.ok) << out.text;
		EXPECT_EQ(out.text, c.printed);
	}
}

TEST(CommandParser, ErrorsCarryTheirText)
{
	const struct {
		const char *input;
		const char *error;
		const char *file;
	} cases[] = {
		{ "display-message \\400", "invalid octal escape", nullptr },
		{ "display-message \\u00zz", "invalid \\u argument", nullptr },
		{ "display-message ${A B}", "invalid environment variable", nullptr },
		{ "nosuchcommand", "unknown command: nosuchcommand", nullptr },
		{ "new-", "ambiguous command: new-, could be: new-pane, new-session, new-window", nullptr },
		{ "list-keys -?", "usage: list-keys [-1aNr] [-F format] [-O order] [-P prefix-string][-T key-table] [key]", nullptr },
		{ "kill-server -z", "command kill-server: unknown flag -z", nullptr },
		{ "has-session a b", "command has-session: too many arguments (need at most 0)", nullptr },
		{ "A=1 B=2 kill-server", "syntax error", nullptr },
		{ "kill-server }", "syntax error", nullptr },
		{ "%if 1 ; kill-server %endif", "syntax error", nullptr },
		{ "%bogus", "syntax error", nullptr },
		{ "\nkill-server -z", "f.conf:2: command kill-server: unknown flag -z", "f.conf" },
		{ "kill-server { kill-server }", "f.conf:1: command kill-server: argument 1 must be \"string\"", "f.conf" },
		{ "display-message ~nosuchuserforvuzi", "syntax error", nullptr },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.input);
		ParseOutcome out = parseText(c.input, c.file);
		ASSERT_FALSE(out.ok) << out.text;
		EXPECT_EQ(out.text, c.error);
	}
}

TEST(CommandParser, ConditionsChooseOneBranch)
{
	const struct {
		const char *input;
		const char *printed;
	} cases[] = {
		{ "%if 1\nkill-server\n%endif", "kill-server" },
		{ "%if 0\nkill-server\n%endif", "" },
		{ "%if 0\nstart-server\n%elif 1\nkill-server\n%else\nlock-server\n%endif", "kill-server" },
		{ "%if 0\nstart-server\n%elif 0\nkill-server\n%else\nlock-server\n%endif", "lock-server" },
		{ "%if 1\nstart-server\n%elif 1\nkill-server\n%endif", "start-server" },
		{ "%if 1 start-server %endif", "start-server" },
		{ "kill-server ; %if 1 start-server %else lock-server %endif", "kill-server ; start-server" },
		{ "%if \"#{==:a,a}\"\nkill-server\n%endif", "kill-server" },
		{ "%if 1\n%if 0\nstart-server\n%endif\nkill-server\n%endif", "kill-server" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.input);
		ParseOutcome out = parseText(c.input);
		ASSERT_TRUE(out.ok) << out.text;
		EXPECT_EQ(out.text, c.printed);
	}
}

TEST(CommandParser, AssignmentsSetTheGlobalEnvironment)
{
	vuzi_test_setup();
	environ_unset(global_environ, "VZA");
	environ_unset(global_environ, "VZB");
	environ_unset(global_environ, "VZC");
	environ_unset(global_environ, "VZD");

	ParseOutcome out = parseText("VZA=bar");
	ASSERT_TRUE(out.ok);
	EXPECT_EQ(out.text, "");
	EXPECT_EQ(envValue("VZA"), "bar");

	out = parseText("VZB=x=y kill-server");
	ASSERT_TRUE(out.ok);
	EXPECT_EQ(out.text, "kill-server");
	EXPECT_EQ(envValue("VZB"), "x=y");

	out = parseText("%if 0\nVZC=no\n%else\nVZC=yes\n%endif");
	ASSERT_TRUE(out.ok);
	EXPECT_EQ(envValue("VZC"), "yes");

	out = parseText("%hidden VZD=secret");
	ASSERT_TRUE(out.ok);
	ASSERT_NE(environ_find(global_environ, "VZD"), nullptr);
	EXPECT_TRUE(environ_find(global_environ, "VZD")->flags & ENVIRON_HIDDEN);

	struct cmd_parse_input pi;
	memset(&pi, 0, sizeof pi);
	pi.flags = CMD_PARSE_PARSEONLY;
	struct cmd_parse_result *pr = cmd_parse_from_string("VZA=changed", &pi);
	ASSERT_EQ(pr->status, CMD_PARSE_SUCCESS);
	cmd_list_free(pr->cmdlist);
	EXPECT_EQ(envValue("VZA"), "bar");

	std::string longWord = "VZE=" + std::string(16400, 'x');
	out = parseText(longWord);
	ASSERT_FALSE(out.ok);
	EXPECT_EQ(out.text, "environment variable is too long");
}

TEST(CommandParser, BlocksGroupsAndAliases)
{
	ParseOutcome out = parseText("bind-key x { kill-server ; start-server }");
	ASSERT_TRUE(out.ok) << out.text;
	EXPECT_EQ(out.text, "bind-key x { kill-server ; start-server }");

	out = parseText("bind-key x {\n  kill-server\n  lock-server\n}");
	ASSERT_TRUE(out.ok) << out.text;
	EXPECT_EQ(out.text, "bind-key x { kill-server ;; lock-server }");

	out = parseText("has-session -t x y");
	ASSERT_FALSE(out.ok);
	EXPECT_EQ(out.text, "command has-session: too many arguments (need at most 0)");

	out = parseText("display-message { kill-server }");
	ASSERT_FALSE(out.ok);
	EXPECT_EQ(out.text, "command display-message: argument 1 must be \"string\"");

	/* Commands on different lines of a file are separate groups. */
	struct cmd_parse_input pi;
	memset(&pi, 0, sizeof pi);
	const char *text = "new-window ; split-window\nkill-pane\n";
	struct cmd_parse_result *pr = cmd_parse_from_buffer(text, strlen(text), &pi);
	ASSERT_EQ(pr->status, CMD_PARSE_SUCCESS);
	char *s = cmd_list_print(pr->cmdlist, 0);
	EXPECT_STREQ(s, "new-window ; split-window ;; kill-pane");
	free(s);
	s = cmd_list_print(pr->cmdlist, CMD_LIST_PRINT_ESCAPED);
	EXPECT_STREQ(s, "new-window \\; split-window \\;\\; kill-pane");
	free(s);
	cmd_list_free(pr->cmdlist);

	/* The default aliases expand one level, keeping the arguments. */
	out = parseText("splitp -d");
	ASSERT_TRUE(out.ok) << out.text;
	EXPECT_EQ(out.text, "split-window -d");
	out = parseText("info");
	ASSERT_TRUE(out.ok) << out.text;
	EXPECT_EQ(out.text, "show-messages -JT");
}

TEST(CommandParser, SplitCommandLines)
{
	vuzi_test_setup();
	const struct {
		std::vector<const char *> words;
		const char *printed;
	} cases[] = {
		{ { "new-session", ";", "split-window" }, "new-session ; split-window" },
		{ { "new-session;", "split-window" }, "new-session ; split-window" },
		{ { "display-message", "a\\;" }, "display-message \"a;\"" },
		{ { "display-message", "a b" }, "display-message \"a b\"" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.printed);
		struct args_value *values = args_from_vector((int)c.words.size(),
		    (char **)c.words.data());
		struct cmd_parse_result *pr = cmd_parse_from_arguments(values,
		    (u_int)c.words.size(), nullptr);
		args_free_values(values, (u_int)c.words.size());
		free(values);
		ASSERT_EQ(pr->status, CMD_PARSE_SUCCESS) << pr->error;
		char *s = cmd_list_print(pr->cmdlist, CMD_LIST_PRINT_NO_GROUPS);
		EXPECT_STREQ(s, c.printed);
		free(s);
		cmd_list_free(pr->cmdlist);
	}
}

TEST(CommandParser, DeepNestingFailsCleanly)
{
	std::string text;
	for (int i = 0; i < 12000; i++)
		text += "bind-key x { ";
	ParseOutcome out = parseText(text);
	ASSERT_FALSE(out.ok);
	EXPECT_EQ(out.text, "yacc stack overflow");
}

TEST(CommandParser, ConfigurationFiles)
{
	vuzi_test_setup();
	FILE *f = tmpfile();
	ASSERT_NE(f, nullptr);
	const char *text = "# settings\n"
			   "set -g status-style \"fg=red,bold\"\n"
			   "bind-key x {\n"
			   "  kill-pane\n"
			   "}\n"
			   "%if 0\n"
			   "kill-server\n"
			   "%endif\n"
			   "new-window \\\n"
			   "  -d\n"
			   "display-message last";
	fputs(text, f);
	rewind(f);
	struct cmd_parse_input pi;
	memset(&pi, 0, sizeof pi);
	pi.file = "test.conf";
	pi.line = 1;
	struct cmd_parse_result *pr = cmd_parse_from_file(f, &pi);
	fclose(f);
	ASSERT_EQ(pr->status, CMD_PARSE_SUCCESS) << pr->error;
	char *s = cmd_list_print(pr->cmdlist, 0);
	EXPECT_STREQ(s, "set-option -g status-style fg=red,bold ;; bind-key x { kill-pane } ;; "
			"new-window -d ;; display-message last");
	free(s);
	/* Each command remembers its file and line. */
	const char *file;
	u_int line;
	struct cmd *last = cmd_list_first(pr->cmdlist);
	for (struct cmd *c = last; c != nullptr; c = cmd_list_next(c))
		last = c;
	cmd_get_source(last, &file, &line);
	EXPECT_STREQ(file, "test.conf");
	EXPECT_EQ(line, 11u);
	cmd_list_free(pr->cmdlist);

	f = tmpfile();
	fputs("kill-server\n\nnosuch-command\n", f);
	rewind(f);
	pi.line = 1;
	pr = cmd_parse_from_file(f, &pi);
	fclose(f);
	ASSERT_EQ(pr->status, CMD_PARSE_ERROR);
	EXPECT_STREQ(pr->error, "test.conf:3: unknown command: nosuch-command");
	free(pr->error);
}
