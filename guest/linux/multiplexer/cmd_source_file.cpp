// source-file: configuration files run in place, after the command that asked for them.
#include <ctype.h>
#include <errno.h>
#include <glob.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/proc.h"
#include "guest/linux/multiplexer/server.h"

#define CMD_SOURCE_FILE_DEPTH_LIMIT 50

static u_int cmd_source_file_depth; /* for commands run without a client */

static u_int *
cmd_source_file_depth_of(struct client *c)
{
	return c != NULL ? &c->source_file_depth : &cmd_source_file_depth;
}

static enum cmd_retval
cmd_source_file_complete_cb(struct cmdq_item *item, void *)
{
	u_int *depth = cmd_source_file_depth_of(cmdq_get_client(item));

	(*depth)--;
	log_debug("%s: depth now %u", __func__, *depth);
	cfg_print_causes(item);
	return CMD_RETURN_NORMAL;
}

/* Every ASCII byte but letters, digits and "/" is escaped, so the folder matches itself. */
static std::string
cmd_source_file_escape(const char *directory)
{
	std::string out;

	for (const char *cp = directory; *cp != '\0'; cp++) {
		u_char ch = (u_char)*cp;
		if (ch < 0x80 && !isalnum(ch) && ch != '/')
			out += '\\';
		out += *cp;
	}
	return out;
}

/*
 * The file is read by the server itself. The client's own file streams would read it with the
 * client's rights; they are not built yet, so only a client of the server's own user (or no
 * client) may have the server read for it: another user must not read the server user's files.
 */
static int
cmd_source_file_may_read(struct client *c)
{
	uid_t uid;

	if (c == NULL || c->peer == NULL)
		return 1;
	uid = proc_get_peer_uid(c->peer);
	return uid == getuid();
}

static enum cmd_retval
cmd_source_file_exec(struct cmd *self, struct cmdq_item *item)
{
	struct args *args = cmd_get_args(self);
	struct client *c = cmdq_get_client(item);
	struct cmd_find_state *target = cmdq_get_target(item);
	struct cmdq_item *after = item, *new_item;
	u_int *depth = cmd_source_file_depth_of(c);
	std::vector<std::string> files;
	std::string directory;
	int flags = 0, failed = 0;

	if (*depth >= CMD_SOURCE_FILE_DEPTH_LIMIT) {
		cmdq_error(item, "too many nested files");
		return CMD_RETURN_ERROR;
	}
	(*depth)++;
	log_debug("%s: depth now %u", __func__, *depth);

	if (args_has(args, 'q'))
		flags |= CMD_PARSE_QUIET;
	if (args_has(args, 'n'))
		flags |= CMD_PARSE_PARSEONLY;
	if (args_has(args, 'v') && (c == NULL || (~c->flags & CLIENT_CONTROL)))
		flags |= CMD_PARSE_VERBOSE;

	directory = cmd_source_file_escape(server_client_get_cwd(c, NULL));
	for (u_int i = 0; i < args_count(args); i++) {
		char *path;
		std::string pattern;
		glob_t g;
		int rc;

		if (args_has(args, 'F'))
			path = format_single_from_target(item, args_string(args, i));
		else
			path = xstrdup(args_string(args, i));
		if (strcmp(path, "-") == 0) {
			files.push_back("-");
			free(path);
			continue;
		}
		pattern = *path == '/' ? path : directory + "/" + path;
		rc = glob(pattern.c_str(), 0, NULL, &g);
		if (rc == 0) {
			for (size_t j = 0; j < g.gl_pathc; j++)
				files.push_back(g.gl_pathv[j]);
		} else if (rc == GLOB_NOSPACE) {
			cmdq_error(item, "%s: %s", strerror(ENOMEM), path);
			failed = 1;
		} else if (rc == GLOB_NOMATCH) {
			if (~flags & CMD_PARSE_QUIET) {
				cmdq_error(item, "%s: %s", strerror(ENOENT), path);
				failed = 1;
			}
		} else {
			cmdq_error(item, "%s: %s", strerror(EINVAL), path);
			failed = 1;
		}
		globfree(&g);
		free(path);
	}

	for (const std::string &file : files) {
		if (file == "-" || !cmd_source_file_may_read(c)) {
			/* Standard input comes through the client's file streams, not built yet. */
			cmdq_error(item, "%s: reading through the client is not available yet",
			    file.c_str());
			failed = 1;
			continue;
		}
		FILE *f = fopen(file.c_str(), "rb");
		if (f == NULL) {
			cmdq_error(item, "%s: %s", strerror(errno), file.c_str());
			failed = 1;
			continue;
		}
		std::string text;
		char buf[8192];
		size_t n;
		while ((n = fread(buf, 1, sizeof buf, f)) > 0)
			text.append(buf, n);
		int error = ferror(f);
		fclose(f);
		if (error) {
			cmdq_error(item, "%s: %s", strerror(EIO), file.c_str());
			failed = 1;
			continue;
		}
		if (text.empty())
			continue;
		if (load_cfg_from_buffer(text.data(), text.size(), file.c_str(), c, after, target,
			flags, &new_item) != 0)
			failed = 1;
		if (new_item != NULL)
			after = new_item;
	}

	if (!cfg_finished) {
		(*depth)--;
		log_debug("%s: depth now %u", __func__, *depth);
		return failed ? CMD_RETURN_ERROR : CMD_RETURN_NORMAL;
	}
	if (failed && c != NULL && c->session == NULL)
		c->retval = 1;
	cmdq_insert_after(after, cmdq_get_callback(cmd_source_file_complete_cb, NULL));
	return failed ? CMD_RETURN_ERROR : CMD_RETURN_NORMAL;
}

const struct cmd_exec_entry cmd_source_file_exec_table[] = {
	{ "source-file", cmd_source_file_exec },
	{ NULL, NULL },
};
