// The command language parser: a lexer for quoting, escapes and expansions, and a
// recursive-descent parser for statements, conditions, assignments and command blocks.
#include <ctype.h>
#include <unistd.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "guest/linux/multiplexer/cmd.h"

namespace {

enum token_type {
	T_EOF,
	T_NEWLINE,
	T_SEMICOLON,
	T_LBRACE,
	T_RBRACE,
	T_TOKEN,
	T_EQUALS,
	T_FORMAT,
	T_HIDDEN,
	T_IF,
	T_ELSE,
	T_ELIF,
	T_ENDIF,
	T_ERROR
};

struct parsed_command;
struct parsed_argument {
	enum { STRING, COMMANDS, PARSED_COMMANDS } type;
	std::string string;
	std::vector<parsed_command> commands;
	struct cmd_list *cmdlist = nullptr;
};
struct parsed_command {
	u_int line = 0;
	std::vector<parsed_argument> arguments;
};

/*
 * How much the parse may hold at once, counted as a table-driven parser would: a nested block or
 * condition holds several entries, each argument of a command one. Past the limit the parse fails
 * instead of exhausting the process stack on hostile input.
 */
constexpr size_t parse_stack_limit = 10000;
constexpr size_t parse_nesting_cost = 10;

struct parser {
	/* Input. */
	FILE *f = nullptr;
	const char *buf = nullptr;
	size_t len = 0;
	size_t off = 0;

	struct cmd_parse_input *input = nullptr;
	char *error = nullptr;

	int escapes = 0;
	int eol = 0;
	int eof = 0;
	int condition = 0;

	std::vector<int> scopes;
	int scope_valid = 0;
	int scope_flag = 0;

	/* Lookahead. */
	int have_token = 0;
	enum token_type token = T_EOF;
	std::string value;

	size_t stack = 0;

	/* Pushed-back characters from the backslash-newline handling. */
	std::vector<int> pending;
};

void
parse_error(struct parser *ps, const char *fmt, ...) printflike(2, 3);

void
parse_error(struct parser *ps, const char *fmt, ...)
{
	va_list ap;
	char *msg;

	if (ps->error != NULL)
		return;
	va_start(ap, fmt);
	xvasprintf(&msg, fmt, ap);
	va_end(ap);

	if (ps->input->file != NULL)
		xasprintf(&ps->error, "%s:%u: %s", ps->input->file, ps->input->line, msg);
	else
		ps->error = xstrdup(msg);
	free(msg);
}

int
raw_getc(struct parser *ps)
{
	if (ps->f != NULL)
		return getc(ps->f);
	if (ps->off == ps->len)
		return EOF;
	return (u_char)ps->buf[ps->off++];
}

void
raw_ungetc(struct parser *ps, int ch)
{
	if (ch == EOF)
		return; /* nothing was taken: the end stays the end */
	if (ps->f != NULL)
		ungetc(ch, ps->f);
	else if (ps->off > 0)
		ps->off--;
}

/* One character, with backslash-newline removed and the line counted. */
int
yylex_getc(struct parser *ps)
{
	int ch;

	if (!ps->pending.empty()) {
		ch = ps->pending.back();
		ps->pending.pop_back();
		return ch;
	}

	if (ps->escapes != 0) {
		ps->escapes--;
		return '\\';
	}
	for (;;) {
		ch = raw_getc(ps);
		if (ch == '\\') {
			ps->escapes++;
			continue;
		}
		if (ch == '\n' && (ps->escapes % 2) == 1) {
			ps->input->line++;
			if (--ps->escapes == 0)
				continue;
		} else {
			if (ps->escapes != 0) {
				raw_ungetc(ps, ch);
				ps->escapes--;
				return '\\';
			}
		}
		return ch;
	}
}

void
yylex_ungetc(struct parser *ps, int ch)
{
	ps->pending.push_back(ch);
}

/* Reads a %-word up to a space, tab, newline or end. */
std::string
yylex_get_word(struct parser *ps, int first)
{
	std::string word(1, (char)first);
	int ch;

	for (;;) {
		ch = yylex_getc(ps);
		if (ch == EOF || ch == '\0' || strchr(" \t\n", ch) != NULL)
			break;
		word.push_back((char)ch);
	}
	if (ch != EOF)
		yylex_ungetc(ps, ch);
	return word;
}

int
yylex_format(struct parser *ps, std::string *out)
{
	int ch, last = 0;
	u_int depth = 1;

	*out = "#{";
	for (;;) {
		if ((ch = yylex_getc(ps)) == EOF || ch == '\n')
			return -1;
		out->push_back((char)ch);
		if (last == '#' && ch == '{')
			depth++;
		if (ch == '}' && --depth == 0)
			break;
		last = ch;
	}
	return 0;
}

int
yylex_token_escape(struct parser *ps, std::string *buf)
{
	int ch, o2, o3, mlen;
	u_int size, i, tmp;
	char s[9], m[MB_LEN_MAX];
	mbstate_t st;

	ch = yylex_getc(ps);

	if (ch >= '4' && ch <= '7') {
		parse_error(ps, "invalid octal escape");
		return 0;
	}
	if (ch >= '0' && ch <= '3') {
		o2 = yylex_getc(ps);
		if (o2 >= '0' && o2 <= '7') {
			o3 = yylex_getc(ps);
			if (o3 >= '0' && o3 <= '7') {
				ch = 64 * (ch - '0') + 8 * (o2 - '0') + (o3 - '0');
				buf->push_back((char)ch);
				return 1;
			}
		}
		parse_error(ps, "invalid octal escape");
		return 0;
	}

	switch (ch) {
	case EOF:
		return 0;
	case 'a':
		ch = '\a';
		break;
	case 'b':
		ch = '\b';
		break;
	case 'e':
		ch = '\033';
		break;
	case 'f':
		ch = '\f';
		break;
	case 's':
		ch = ' ';
		break;
	case 'v':
		ch = '\v';
		break;
	case 'r':
		ch = '\r';
		break;
	case 'n':
		ch = '\n';
		break;
	case 't':
		ch = '\t';
		break;
	case 'u':
		size = 4;
		goto unicode;
	case 'U':
		size = 8;
		goto unicode;
	}

	buf->push_back((char)ch);
	return 1;

unicode:
	for (i = 0; i < size; i++) {
		ch = yylex_getc(ps);
		if (ch == EOF || ch == '\n')
			return 0;
		if (!isxdigit((u_char)ch)) {
			parse_error(ps, "invalid \\%c argument", size == 4 ? 'u' : 'U');
			return 0;
		}
		s[i] = (char)ch;
	}
	s[i] = '\0';

	if ((size == 4 && sscanf(s, "%4x", &tmp) != 1) ||
	    (size == 8 && sscanf(s, "%8x", &tmp) != 1)) {
		parse_error(ps, "invalid \\%c argument", size == 4 ? 'u' : 'U');
		return 0;
	}
	memset(&st, 0, sizeof st);
	mlen = (int)wcrtomb(m, (wchar_t)tmp, &st);
	if (mlen <= 0 || mlen > (int)sizeof m) {
		parse_error(ps, "invalid \\%c argument", size == 4 ? 'u' : 'U');
		return 0;
	}
	buf->append(m, (size_t)mlen);
	return 1;
}

int
yylex_token_variable(struct parser *ps, std::string *buf)
{
	struct environ_entry *envent;
	int ch, brackets = 0;
	std::string name;

	ch = yylex_getc(ps);
	if (ch == EOF)
		return 0;
	if (ch == '{')
		brackets = 1;
	else {
		if (!isalpha(ch) && ch != '_') {
			yylex_ungetc(ps, ch);
			buf->push_back('$');
			return 1;
		}
		name.push_back((char)ch);
	}

	for (;;) {
		ch = yylex_getc(ps);
		if (brackets && ch == '}')
			break;
		if (ch == EOF || !(isalnum(ch) || ch == '_')) {
			if (!brackets) {
				yylex_ungetc(ps, ch);
				break;
			}
			parse_error(ps, "invalid environment variable");
			return 0;
		}
		if (name.size() == 1022) {
			parse_error(ps, "environment variable is too long");
			return 0;
		}
		name.push_back((char)ch);
	}

	if (global_environ != NULL) {
		envent = environ_find(global_environ, name.c_str());
		if (envent != NULL && envent->value != NULL)
			buf->append(envent->value);
	}
	return 1;
}

/* The home directory of a user (the server's own without a name); empty when unknown. */
std::string
lookup_home(const char *user)
{
	const struct vuzi_passwd *pw;

	pw = (user == NULL) ? vuzi_getpwuid(getuid()) : vuzi_getpwnam(user);
	if (pw == NULL || pw->dir == NULL)
		return "";
	return pw->dir;
}

int
yylex_token_tilde(struct parser *ps, std::string *buf)
{
	struct environ_entry *envent;
	int ch;
	std::string name, home;

	for (;;) {
		ch = yylex_getc(ps);
		if (ch == EOF || strchr("/ \t\n\"'", ch) != NULL) {
			yylex_ungetc(ps, ch);
			break;
		}
		if (ch == '\0') {
			yylex_ungetc(ps, ch);
			break;
		}
		if (name.size() == 1022) {
			parse_error(ps, "user name is too long");
			return 0;
		}
		name.push_back((char)ch);
	}

	if (name.empty()) {
		envent = global_environ != NULL ? environ_find(global_environ, "HOME") : NULL;
		if (envent != NULL && envent->value != NULL && *envent->value != '\0')
			home = envent->value;
		else
			home = lookup_home(NULL);
	} else {
		home = lookup_home(name.c_str());
		if (home.empty())
			return 0;
	}

	buf->append(home);
	return 1;
}

enum token_type
yylex_token(struct parser *ps, int ch, std::string *out)
{
	enum { NONE, DOUBLE_QUOTES, SINGLE_QUOTES } state = NONE;
	int last = -1; /* no character added yet */
	std::string buf;
	int next;

	for (;;) {
		/* EOF or \n are always the end of the token. */
		if (ch == EOF) {
			break;
		}
		if (state == NONE && ch == '\r') {
			ch = yylex_getc(ps);
			if (ch != '\n') {
				yylex_ungetc(ps, ch);
				ch = '\r';
			}
		}
		if (ch == '\n') {
			if (state == NONE)
				break;
			ps->input->line++;
		}

		/* Whitespace or ; or } ends a token unless inside quotes. */
		if (state == NONE && (ch == ' ' || ch == '\t'))
			break;
		if (state == NONE && (ch == ';' || ch == '}'))
			break;

		/* Spaces and comments inside quotes after \n are removed. */
		if (ch == '\n' && state != NONE) {
			buf.push_back('\n');
			while ((ch = yylex_getc(ps)) == ' ' || ch == '\t')
				/* nothing */;
			if (ch != '#')
				continue;
			ch = yylex_getc(ps);
			if (strchr(",#{}:", ch) != NULL) {
				yylex_ungetc(ps, ch);
				ch = '#';
			} else {
				while ((ch = yylex_getc(ps)) != '\n' && ch != EOF)
					/* nothing */;
			}
			continue;
		}

		/* \ ~ and $ are expanded except in single quotes. */
		if (ch == '\\' && state != SINGLE_QUOTES) {
			if (!yylex_token_escape(ps, &buf))
				goto error;
			goto skip;
		}
		if (ch == '~' && last != state && state != SINGLE_QUOTES) {
			if (!yylex_token_tilde(ps, &buf))
				goto error;
			goto skip;
		}
		if (ch == '$' && state != SINGLE_QUOTES) {
			if (!yylex_token_variable(ps, &buf))
				goto error;
			goto skip;
		}
		if (ch == '}' && state == NONE)
			goto error; /* unmatched (matched ones were removed) */

		/* ' and " starts or end quotes (and is consumed). */
		if (ch == '\'') {
			if (state == NONE) {
				state = SINGLE_QUOTES;
				goto next;
			}
			if (state == SINGLE_QUOTES) {
				state = NONE;
				goto next;
			}
		}
		if (ch == '"') {
			if (state == NONE) {
				state = DOUBLE_QUOTES;
				goto next;
			}
			if (state == DOUBLE_QUOTES) {
				state = NONE;
				goto next;
			}
		}

		/* Otherwise add the character to the buffer. */
		buf.push_back((char)ch);

	skip:
		last = state;

	next:
		ch = yylex_getc(ps);
	}
	yylex_ungetc(ps, ch);

	*out = buf;
	next = 0;
	{
		size_t eq = buf.find('=');
		if (eq != std::string::npos && eq > 0 &&
		    (isalpha((u_char)buf[0]) || buf[0] == '_')) {
			size_t i;
			for (i = 1; i < eq; i++) {
				if (!isalnum((u_char)buf[i]) && buf[i] != '_')
					break;
			}
			if (i == eq)
				next = 1;
		}
	}
	return next ? T_EQUALS : T_TOKEN;

error:
	return T_ERROR;
}

enum token_type
yylex(struct parser *ps, std::string *value)
{
	int ch, next, condition;

	if (ps->eol)
		ps->input->line++;
	ps->eol = 0;

	condition = ps->condition;
	ps->condition = 0;

	for (;;) {
		ch = yylex_getc(ps);

		if (ch == EOF) {
			/* Ensure every file or string is terminated by a newline. */
			if (!ps->eof) {
				ps->eof = 1;
				return T_NEWLINE;
			}
			return T_EOF;
		}

		if (ch == ' ' || ch == '\t')
			continue;

		if (ch == '\r') {
			ch = yylex_getc(ps);
			if (ch != '\n') {
				yylex_ungetc(ps, ch);
				return yylex_token(ps, '\r', value);
			}
		}

		if (ch == '\n') {
			ps->eol = 1;
			return T_NEWLINE;
		}

		if (ch == ';' || ch == '{' || ch == '}') {
			if (ch == ';')
				return T_SEMICOLON;
			return ch == '{' ? T_LBRACE : T_RBRACE;
		}

		if (ch == '#') {
			next = yylex_getc(ps);
			if (condition && next == '{') {
				if (yylex_format(ps, value) != 0)
					return T_ERROR;
				return T_FORMAT;
			}
			while (next != '\n' && next != EOF)
				next = yylex_getc(ps);
			if (next == '\n') {
				ps->input->line++;
				return T_NEWLINE;
			}
			continue;
		}

		if (ch == '%') {
			std::string word = yylex_get_word(ps, '%');
			if (strspn(word.c_str(), "%0123456789") == word.size()) {
				*value = word;
				return T_TOKEN;
			}
			ps->condition = 1;
			if (word == "%hidden")
				return T_HIDDEN;
			if (word == "%if")
				return T_IF;
			if (word == "%else")
				return T_ELSE;
			if (word == "%elif")
				return T_ELIF;
			if (word == "%endif")
				return T_ENDIF;
			return T_ERROR;
		}

		return yylex_token(ps, ch, value);
	}
}

enum token_type
peek(struct parser *ps)
{
	if (!ps->have_token) {
		ps->token = yylex(ps, &ps->value);
		ps->have_token = 1;
	}
	return ps->token;
}

void
consume(struct parser *ps)
{
	ps->have_token = 0;
}

int
scopes_true(struct parser *ps)
{
	for (int flag : ps->scopes) {
		if (!flag)
			return 0;
	}
	if (ps->scope_valid && !ps->scope_flag)
		return 0;
	return 1;
}

int
syntax_error(struct parser *ps)
{
	parse_error(ps, "syntax error");
	return -1;
}

/* Expands the condition of %if or %elif and says whether it is true. */
int
expand_condition(struct parser *ps)
{
	enum token_type t = peek(ps);
	char *expanded;
	int flag;

	if (t != T_FORMAT && t != T_TOKEN)
		return -1;
	expanded = format_expand(NULL, ps->value.c_str());
	consume(ps);
	flag = format_true(expanded);
	free(expanded);
	return flag;
}

void
apply_assignment(struct parser *ps, const std::string &text, int flags)
{
	if (!scopes_true(ps) || (ps->input->flags & CMD_PARSE_PARSEONLY))
		return;
	if (global_environ != NULL)
		environ_put(global_environ, text.c_str(), flags);
}

int check_assignment(struct parser *ps, const std::string &text)
{
	if (text.size() > 16384) {
		parse_error(ps, "environment variable is too long");
		return -1;
	}
	return 0;
}

void cmd_parse_free_command(parsed_command *cmd);

void
cmd_parse_free_arguments(std::vector<parsed_command> *commands)
{
	for (auto &cmd : *commands)
		cmd_parse_free_command(&cmd);
	commands->clear();
}

void
cmd_parse_free_command(parsed_command *cmd)
{
	for (auto &arg : cmd->arguments) {
		if (arg.type == parsed_argument::PARSED_COMMANDS && arg.cmdlist != nullptr) {
			cmd_list_free(arg.cmdlist);
			arg.cmdlist = nullptr;
		}
		cmd_parse_free_arguments(&arg.commands);
	}
	cmd->arguments.clear();
}

int parse_statements(struct parser *, std::vector<parsed_command> *, int);
int parse_commands(struct parser *, std::vector<parsed_command> *, int);

void
open_scope(struct parser *ps, int flag)
{
	if (ps->scope_valid)
		ps->scopes.push_back(ps->scope_flag);
	ps->scope_valid = 1;
	ps->scope_flag = flag;
}

void
close_scope(struct parser *ps)
{
	if (!ps->scopes.empty()) {
		ps->scope_flag = ps->scopes.back();
		ps->scopes.pop_back();
		ps->scope_valid = 1;
	} else
		ps->scope_valid = 0;
}

/*
 * The branches of a condition whose %if (already read, with its flag) starts it. A multi-line
 * condition has each keyword on its own line; a one-line condition holds commands. Every
 * branch is parsed; the first whose flag is true is kept.
 */
int
parse_condition_body(struct parser *ps, std::vector<parsed_command> *out, int multiline,
    int flag)
{
	std::vector<parsed_command> chosen, branch;
	int have_chosen = 0, had_else = 0;
	enum token_type t;

	ps->stack += parse_nesting_cost;
	if (ps->stack > parse_stack_limit) {
		parse_error(ps, "yacc stack overflow");
		return -1;
	}
	open_scope(ps, flag);
	for (;;) {
		branch.clear();
		if (multiline) {
			if (peek(ps) != T_NEWLINE)
				return syntax_error(ps);
			consume(ps);
			if (parse_statements(ps, &branch, 1) != 0)
				return -1;
		} else if (parse_commands(ps, &branch, -1) != 0)
			return -1;
		if (!have_chosen && ps->scope_flag) {
			have_chosen = 1;
			chosen = std::move(branch);
		} else
			cmd_parse_free_arguments(&branch);

		t = peek(ps);
		if (t == T_ENDIF) {
			consume(ps);
			break;
		}
		if (t == T_ELIF && !had_else) {
			consume(ps);
			if ((flag = expand_condition(ps)) == -1)
				return syntax_error(ps);
			if (!multiline && peek(ps) == T_NEWLINE)
				return syntax_error(ps);
			ps->scope_flag = flag;
			continue;
		}
		if (t == T_ELSE && !had_else) {
			consume(ps);
			had_else = 1;
			ps->scope_flag = !ps->scope_flag;
			continue;
		}
		return syntax_error(ps);
	}
	close_scope(ps);
	ps->stack -= parse_nesting_cost;

	for (auto &cmd : chosen)
		out->push_back(std::move(cmd));
	return 0;
}

int
parse_argument_block(struct parser *ps, parsed_argument *arg)
{
	ps->stack += parse_nesting_cost;
	if (ps->stack > parse_stack_limit) {
		parse_error(ps, "yacc stack overflow");
		return -1;
	}
	arg->type = parsed_argument::COMMANDS;
	if (parse_statements(ps, &arg->commands, 2) != 0)
		return -1;
	if (peek(ps) != T_RBRACE)
		return syntax_error(ps);
	consume(ps);
	ps->stack -= parse_nesting_cost;
	return 0;
}

/* command: NAME=VALUE alone | [NAME=VALUE] TOKEN arguments */
int
parse_command(struct parser *ps, std::vector<parsed_command> *out)
{
	parsed_command cmd;
	enum token_type t;
	size_t arguments = 0;

	if (peek(ps) == T_EQUALS) {
		std::string text = ps->value;
		consume(ps);
		if (check_assignment(ps, text) != 0)
			return -1;
		apply_assignment(ps, text, 0);
		if (peek(ps) != T_TOKEN)
			return 0;
	}
	if (peek(ps) != T_TOKEN)
		return syntax_error(ps);

	parsed_argument name;
	name.type = parsed_argument::STRING;
	name.string = ps->value;
	consume(ps);
	cmd.arguments.push_back(std::move(name));

	for (;;) {
		t = peek(ps);
		if (t == T_TOKEN || t == T_EQUALS) {
			parsed_argument arg;
			arg.type = parsed_argument::STRING;
			arg.string = ps->value;
			consume(ps);
			cmd.arguments.push_back(std::move(arg));
		} else if (t == T_LBRACE) {
			consume(ps);
			parsed_argument arg;
			if (parse_argument_block(ps, &arg) != 0) {
				cmd_parse_free_arguments(&arg.commands);
				cmd_parse_free_command(&cmd);
				return -1;
			}
			cmd.arguments.push_back(std::move(arg));
		} else
			break;
		if (++arguments + ps->stack > parse_stack_limit) {
			cmd_parse_free_command(&cmd);
			parse_error(ps, "yacc stack overflow");
			return -1;
		}
	}

	cmd.line = ps->input->line;
	if (scopes_true(ps))
		out->push_back(std::move(cmd));
	else
		cmd_parse_free_command(&cmd);
	return 0;
}

/*
 * commands: (command | one-line condition) { ";" [command | one-line condition] }. With
 * pending_if not -1, an %if and its condition (with that flag) were already read.
 */
int
parse_commands(struct parser *ps, std::vector<parsed_command> *out, int pending_if)
{
	enum token_type t;
	int flag;

	for (;;) {
		if (pending_if != -1) {
			if (parse_condition_body(ps, out, 0, pending_if) != 0)
				return -1;
			pending_if = -1;
		} else {
			t = peek(ps);
			if (t == T_IF) {
				consume(ps);
				if ((flag = expand_condition(ps)) == -1)
					return syntax_error(ps);
				if (peek(ps) == T_NEWLINE || peek(ps) == T_SEMICOLON)
					return syntax_error(ps);
				if (parse_condition_body(ps, out, 0, flag) != 0)
					return -1;
			} else if (t == T_EQUALS || t == T_TOKEN) {
				if (parse_command(ps, out) != 0)
					return -1;
			} else
				return syntax_error(ps);
		}

		if (peek(ps) != T_SEMICOLON)
			return 0;
		while (peek(ps) == T_SEMICOLON)
			consume(ps);
		t = peek(ps);
		if (t != T_IF && t != T_EQUALS && t != T_TOKEN)
			return 0;
	}
}

/* statement: empty | %hidden NAME=VALUE | multi-line condition | commands */
int
parse_statement(struct parser *ps, std::vector<parsed_command> *out)
{
	int flag;

	switch (peek(ps)) {
	case T_NEWLINE:
	case T_RBRACE:
	case T_EOF:
		return 0;
	case T_HIDDEN: {
		consume(ps);
		if (peek(ps) != T_EQUALS)
			return syntax_error(ps);
		std::string text = ps->value;
		consume(ps);
		if (check_assignment(ps, text) != 0)
			return -1;
		apply_assignment(ps, text, ENVIRON_HIDDEN);
		return 0;
	}
	case T_IF:
		consume(ps);
		if ((flag = expand_condition(ps)) == -1)
			return syntax_error(ps);
		if (peek(ps) == T_NEWLINE)
			return parse_condition_body(ps, out, 1, flag);
		if (peek(ps) == T_SEMICOLON)
			return syntax_error(ps);
		return parse_commands(ps, out, flag);
	default:
		return parse_commands(ps, out, -1);
	}
}

/*
 * Statements, each ended by a newline. Context 0: the top level, to the end of input; 1: a
 * branch of a multi-line condition, to %elif, %else or %endif; 2: a block, to its "}" (whose
 * last statement needs no newline).
 */
int
parse_statements(struct parser *ps, std::vector<parsed_command> *out, int context)
{
	enum token_type t;

	for (;;) {
		t = peek(ps);
		if (t == T_ERROR)
			return syntax_error(ps);
		if (t == T_EOF)
			return context == 0 ? 0 : syntax_error(ps);
		if (context == 1 && (t == T_ELIF || t == T_ELSE || t == T_ENDIF))
			return 0;
		if (context == 2 && t == T_RBRACE)
			return 0;
		if (parse_statement(ps, out) != 0)
			return -1;
		t = peek(ps);
		if (t == T_NEWLINE) {
			consume(ps);
			continue;
		}
		if (context == 2 && t == T_RBRACE)
			return 0;
		return syntax_error(ps);
	}
}

/* Parses the input into commands, or sets the error. */
int
parse_input(struct parser *ps, std::vector<parsed_command> *out)
{
	if (parse_statements(ps, out, 0) != 0) {
		cmd_parse_free_arguments(out);
		if (ps->error == NULL)
			parse_error(ps, "syntax error");
		return -1;
	}
	return 0;
}

struct cmd_parse_result *
make_result(enum cmd_parse_status status, struct cmd_list *cmdlist, char *error)
{
	static struct cmd_parse_result pr;

	pr.status = status;
	pr.cmdlist = cmdlist;
	pr.error = error;
	return &pr;
}

int parse_text(const char *buf, size_t len, struct cmd_parse_input *pi,
    std::vector<parsed_command> *out, char **error);

int
cmd_parse_build_commands(std::vector<parsed_command> *commands, struct cmd_parse_input *pi,
    struct cmd_list **result, char **error);

/* Builds one parsed command (with alias expansion) onto the end of a list. */
int
build_one(parsed_command *pcmd, struct cmd_parse_input *pi, struct cmd_list *into,
    char **error)
{
	char *alias, *cause;
	struct cmd *cmd;
	struct cmd_list *sub;

	if (!(pi->flags & CMD_PARSE_NOALIAS) && !pcmd->arguments.empty() &&
	    pcmd->arguments[0].type == parsed_argument::STRING &&
	    (alias = cmd_get_alias(pcmd->arguments[0].string.c_str())) != NULL) {
		std::vector<parsed_command> expansion;
		log_debug("%s: %u alias %s = %s", __func__, pi->line,
		    pcmd->arguments[0].string.c_str(), alias);
		if (parse_text(alias, strlen(alias), pi, &expansion, error) != 0) {
			free(alias);
			return -1;
		}
		free(alias);
		if (expansion.empty())
			return 0;
		parsed_command &last = expansion.back();
		for (size_t i = 1; i < pcmd->arguments.size(); i++)
			last.arguments.push_back(std::move(pcmd->arguments[i]));
		pcmd->arguments.resize(1);

		int flags = pi->flags;
		pi->flags |= CMD_PARSE_NOALIAS;
		int rc = cmd_parse_build_commands(&expansion, pi, &sub, error);
		pi->flags = flags;
		cmd_parse_free_arguments(&expansion);
		if (rc != 0)
			return -1;
		cmd_list_append_all(into, sub);
		cmd_list_free(sub);
		return 0;
	}

	std::vector<struct args_value> values(pcmd->arguments.size());
	for (size_t i = 0; i < pcmd->arguments.size(); i++) {
		parsed_argument &arg = pcmd->arguments[i];
		memset(&values[i], 0, sizeof values[i]);
		switch (arg.type) {
		case parsed_argument::STRING:
			values[i].type = ARGS_STRING;
			values[i].string = xstrdup(arg.string.c_str());
			break;
		case parsed_argument::COMMANDS:
			if (cmd_parse_build_commands(&arg.commands, pi, &sub, error) != 0) {
				args_free_values(values.data(), (u_int)i);
				return -1;
			}
			values[i].type = ARGS_COMMANDS;
			values[i].cmdlist = sub;
			break;
		case parsed_argument::PARSED_COMMANDS:
			values[i].type = ARGS_COMMANDS;
			values[i].cmdlist = arg.cmdlist;
			cmd_list_ref(arg.cmdlist);
			break;
		}
	}

	cmd = cmd_parse(values.data(), (u_int)values.size(), pi->file, pi->line, pi->flags, &cause);
	args_free_values(values.data(), (u_int)values.size());
	if (cmd == NULL) {
		if (pi->file != NULL)
			xasprintf(error, "%s:%u: %s", pi->file, pi->line, cause);
		else
			*error = xstrdup(cause);
		free(cause);
		return -1;
	}
	cmd_list_append(into, cmd);
	return 0;
}

int
cmd_parse_build_commands(std::vector<parsed_command> *commands, struct cmd_parse_input *pi,
    struct cmd_list **result, char **error)
{
	struct cmd_list *current = NULL, *all;
	u_int line = UINT_MAX;
	char *s;

	all = cmd_list_new();
	for (auto &pcmd : *commands) {
		if (!(pi->flags & CMD_PARSE_ONEGROUP) && pcmd.line != line) {
			if (current != NULL) {
				if (log_get_level() != 0) {
					s = cmd_list_print(current, 0);
					log_debug("%s: %u: %s", __func__, line, s);
					free(s);
				}
				cmd_list_move(all, current);
				cmd_list_free(current);
			}
			current = cmd_list_new();
		}
		if (current == NULL)
			current = cmd_list_new();
		line = pi->line = pcmd.line;

		if (build_one(&pcmd, pi, current, error) != 0) {
			cmd_list_free(current);
			cmd_list_free(all);
			return -1;
		}
	}
	if (current != NULL) {
		cmd_list_move(all, current);
		cmd_list_free(current);
	}
	*result = all;
	return 0;
}

int
parse_source(struct parser *ps, struct cmd_parse_input *pi, std::vector<parsed_command> *out,
    char **error)
{
	ps->input = pi;
	if (parse_input(ps, out) != 0) {
		*error = ps->error;
		return -1;
	}
	free(ps->error);
	return 0;
}

int
parse_text(const char *buf, size_t len, struct cmd_parse_input *pi,
    std::vector<parsed_command> *out, char **error)
{
	struct parser ps;

	ps.buf = buf;
	ps.len = len;
	return parse_source(&ps, pi, out, error);
}

struct cmd_parse_result *
parse_and_build(struct parser *ps, struct cmd_parse_input *pi)
{
	std::vector<parsed_command> commands;
	struct cmd_list *cmdlist;
	char *error = NULL;

	if (parse_source(ps, pi, &commands, &error) != 0)
		return make_result(CMD_PARSE_ERROR, NULL, error);
	if (cmd_parse_build_commands(&commands, pi, &cmdlist, &error) != 0) {
		cmd_parse_free_arguments(&commands);
		return make_result(CMD_PARSE_ERROR, NULL, error);
	}
	cmd_parse_free_arguments(&commands);
	return make_result(CMD_PARSE_SUCCESS, cmdlist, NULL);
}

} // namespace

struct cmd_parse_result *
cmd_parse_from_file(FILE *f, struct cmd_parse_input *pi)
{
	struct cmd_parse_input input;
	struct parser ps;

	if (pi == NULL) {
		memset(&input, 0, sizeof input);
		pi = &input;
	}
	ps.f = f;
	return parse_and_build(&ps, pi);
}

struct cmd_parse_result *
cmd_parse_from_string(const char *s, struct cmd_parse_input *pi)
{
	struct cmd_parse_input input;

	if (pi == NULL) {
		memset(&input, 0, sizeof input);
		pi = &input;
	}

	/* When parsing a string, put commands in one group even if there are multiple lines. */
	pi->flags |= CMD_PARSE_ONEGROUP;
	return cmd_parse_from_buffer(s, strlen(s), pi);
}

struct cmd_parse_result *
cmd_parse_from_buffer(const void *buf, size_t len, struct cmd_parse_input *pi)
{
	struct cmd_parse_input input;
	struct parser ps;

	if (pi == NULL) {
		memset(&input, 0, sizeof input);
		pi = &input;
	}
	if (len == 0)
		return make_result(CMD_PARSE_SUCCESS, cmd_list_new(), NULL);

	ps.buf = (const char *)buf;
	ps.len = len;
	return parse_and_build(&ps, pi);
}

struct cmd_parse_result *
cmd_parse_from_arguments(struct args_value *values, u_int count, struct cmd_parse_input *pi)
{
	struct cmd_parse_input input;
	std::vector<parsed_command> commands;
	parsed_command cmd;
	struct cmd_list *cmdlist;
	char *error = NULL, *copy;
	size_t size;
	u_int i;

	if (pi == NULL) {
		memset(&input, 0, sizeof input);
		pi = &input;
	}

	for (i = 0; i < count; i++) {
		if (values[i].type == ARGS_COMMANDS) {
			parsed_argument arg;
			arg.type = parsed_argument::PARSED_COMMANDS;
			arg.cmdlist = values[i].cmdlist;
			cmd_list_ref(arg.cmdlist);
			cmd.arguments.push_back(std::move(arg));
			continue;
		}
		if (values[i].type != ARGS_STRING)
			fatalx("unknown argument type");

		copy = xstrdup(values[i].string);
		size = strlen(copy);
		int end = 0;
		if (size != 0 && copy[size - 1] == ';') {
			copy[--size] = '\0';
			if (size > 0 && copy[size - 1] == '\\')
				copy[size - 1] = ';';
			else
				end = 1;
		}
		if (!end || size != 0) {
			parsed_argument arg;
			arg.type = parsed_argument::STRING;
			arg.string = copy;
			cmd.arguments.push_back(std::move(arg));
		}
		free(copy);
		if (end) {
			if (!cmd.arguments.empty()) {
				cmd.line = pi->line;
				commands.push_back(std::move(cmd));
			}
			cmd = parsed_command();
		}
	}
	if (!cmd.arguments.empty()) {
		cmd.line = pi->line;
		commands.push_back(std::move(cmd));
	}

	if (cmd_parse_build_commands(&commands, pi, &cmdlist, &error) != 0) {
		cmd_parse_free_arguments(&commands);
		return make_result(CMD_PARSE_ERROR, NULL, error);
	}
	cmd_parse_free_arguments(&commands);
	return make_result(CMD_PARSE_SUCCESS, cmdlist, NULL);
}
