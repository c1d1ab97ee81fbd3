// Process entry: locale, environment, option trees, shell and editor, socket path, client.
#include <sys/stat.h>

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/vuzi_main.h"

const char *socket_path;
char **cfg_files;
u_int cfg_nfiles;
int cfg_quiet = 1;
int ptm_fd = -1;
const char *shell_command;
int proctitle_ready;
extern const char *environ_socket_path;

static const char *program_name = "brisel-vuzi";

void
print_usage(int status)
{
	FILE *f = (status == 0) ? stdout : stderr;

	fprintf(f,
	    "usage: %s [-2CDhlNuVv] [-c shell-command] [-f file] [-L socket-name]\n"
	    "            [-S socket-path] [-T features] [command [flags]]\n",
	    program_name);
	exit(status);
}

static const char *
getshell(void)
{
	const struct vuzi_passwd *pw;
	const char *shell;
	static char *copy;

	shell = getenv("SHELL");
	if (shell != NULL && shell_is_usable(shell))
		return shell;

	pw = vuzi_getpwuid(getuid());
	if (pw != NULL && pw->shell != NULL && *pw->shell == '/' && shell_is_usable(pw->shell)) {
		free(copy);
		copy = xstrdup(pw->shell);
		return copy;
	}

	return "/bin/sh";
}

int
shell_is_usable(const char *shell)
{
	const char *slash, *progname;

	if (*shell != '/')
		return 0;

	slash = strrchr(shell, '/');
	if (slash != NULL && slash[1] != '\0')
		progname = slash + 1;
	else
		progname = shell;
	const char *self = program_name;
	if (*self == '-')
		self++;
	if (strcmp(progname, self) == 0)
		return 0;
	return access(shell, X_OK) == 0;
}

char *
shell_program_name(const char *shell, int is_login)
{
	const char *slash, *name;
	char *argv0;

	slash = strrchr(shell, '/');
	if (slash != NULL && slash[1] != '\0')
		name = slash + 1;
	else
		name = shell;
	if (is_login)
		xasprintf(&argv0, "-%s", name);
	else
		argv0 = xstrdup(name);
	return argv0;
}

void
fd_set_blocking(int fd, int state)
{
	int mode;

	if ((mode = fcntl(fd, F_GETFL)) != -1) {
		if (!state)
			mode |= O_NONBLOCK;
		else
			mode &= ~O_NONBLOCK;
		fcntl(fd, F_SETFL, mode);
	}
}

uint64_t
get_timer(void)
{
	struct timespec ts;

	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		clock_gettime(CLOCK_REALTIME, &ts);
	return ((uint64_t)ts.tv_sec * 1000ULL) + ((uint64_t)ts.tv_nsec / 1000000ULL);
}

const char *
signal_name(int sig)
{
	static char s[11];

	xsnprintf(s, sizeof s, "%d", sig);
	return s;
}

const char *
current_directory(void)
{
	static char cwd[4096];
	char resolved1[PATH_MAX], resolved2[PATH_MAX];
	const char *pwd;

	if (getcwd(cwd, sizeof cwd) == NULL)
		return NULL;
	pwd = getenv("PWD");
	if (pwd == NULL || *pwd == '\0')
		return cwd;
	if (realpath(pwd, resolved1) == NULL || realpath(cwd, resolved2) == NULL)
		return cwd;
	if (strcmp(resolved1, resolved2) == 0)
		return pwd;
	return cwd;
}

const char *
home_directory(void)
{
	static char *home;
	const struct vuzi_passwd *pw;
	const char *env;

	if (home != NULL)
		return home;
	env = getenv("HOME");
	if (env != NULL && *env != '\0')
		home = xstrdup(env);
	else if ((pw = vuzi_getpwuid(getuid())) != NULL && pw->dir != NULL)
		home = xstrdup(pw->dir);
	return home;
}

uint64_t
client_identify_flags(uint64_t flags)
{
	if (flags & ~CLIENT_IDENTIFY_MASK)
		log_debug("%s: dropping %#llx", __func__,
		    (unsigned long long)(flags & ~CLIENT_IDENTIFY_MASK));
	return flags & CLIENT_IDENTIFY_MASK;
}

const char *
program_version(void)
{
	return VUZI_VERSION;
}

char *
name_clean(const char *name, int neutralise_jobs)
{
	char *copy, *cp, *out;

	if (!utf8_text_is_valid(name))
		return NULL;
	copy = xstrdup(name);
	if (neutralise_jobs) {
		for (cp = copy; *cp != '\0'; cp++) {
			if (cp[0] == '#' && cp[1] == '(')
				cp[0] = '_';
		}
	}
	utf8_make_visible_alloc(&out, copy, VIS_OCTAL | VIS_CSTYLE | VIS_TAB | VIS_NL);
	free(copy);
	return out;
}

int
name_valid(const char *name)
{
	return utf8_text_is_valid(name);
}

void
expand_paths(const char *s, char ***paths, u_int *npaths, int no_realpath)
{
	const char *home = home_directory();
	char *copy, *next, *tmp, resolved[PATH_MAX], *expanded;
	char *path;
	u_int i;

	*paths = NULL;
	*npaths = 0;

	tmp = copy = xstrdup(s);
	while ((next = strsep(&tmp, ":")) != NULL) {
		if (*next == '$') {
			const char *slash = strchr(next, '/');
			char *name = xstrndup(next + 1,
			    slash != NULL ? (size_t)(slash - next - 1) : strlen(next + 1));
			struct environ_entry *value = global_environ != NULL ?
			    environ_find(global_environ, name) : NULL;
			free(name);
			if (value == NULL || value->value == NULL) {
				log_debug("%s: invalid path: %s", __func__, next);
				continue;
			}
			xasprintf(&expanded, "%s%s", value->value, slash != NULL ? slash : "");
		} else if (strncmp(next, "~/", 2) == 0) {
			if (home == NULL) {
				log_debug("%s: invalid path: %s", __func__, next);
				continue;
			}
			xasprintf(&expanded, "%s%s", home, next + 1);
		} else
			expanded = xstrdup(next);
		if (!no_realpath) {
			if (realpath(expanded, resolved) == NULL) {
				log_debug("%s: realpath(\"%s\") failed: %s", __func__, expanded,
				    strerror(errno));
				free(expanded);
				continue;
			}
			path = xstrdup(resolved);
			free(expanded);
		} else
			path = expanded;
		for (i = 0; i < *npaths; i++) {
			if (strcmp(path, (*paths)[i]) == 0)
				break;
		}
		if (i != *npaths) {
			log_debug("%s: duplicate path: %s", __func__, path);
			free(path);
			continue;
		}
		*paths = (char **)xreallocarray(*paths, (*npaths) + 1, sizeof *paths);
		(*paths)[(*npaths)++] = path;
	}
	free(copy);
}

static char *
make_label(const char *label, char **cause)
{
	char **paths, *path, *base;
	u_int npaths, i;
	uid_t uid;
	struct stat sb;

	*cause = NULL;
	if (label == NULL)
		label = "default";
	uid = getuid();

	expand_paths("$VUZI_TMPDIR:/tmp/", &paths, &npaths, 0);
	if (npaths == 0) {
		xasprintf(cause, "no suitable socket path");
		return NULL;
	}
	path = paths[0]; /* can only have one socket! */
	for (i = 1; i < npaths; i++)
		free(paths[i]);
	free(paths);

	xasprintf(&base, "%s/vuzi-%ld", path, (long)uid);
	free(path);
	if (mkdir(base, S_IRWXU) != 0 && errno != EEXIST) {
		xasprintf(cause, "couldn't create directory %s (%s)", base, strerror(errno));
		goto fail;
	}
	if (lstat(base, &sb) != 0) {
		xasprintf(cause, "couldn't read directory %s (%s)", base, strerror(errno));
		goto fail;
	}
	if (!S_ISDIR(sb.st_mode)) {
		xasprintf(cause, "%s is not a directory", base);
		goto fail;
	}
	if (sb.st_uid != uid || (sb.st_mode & S_IRWXO) != 0) {
		xasprintf(cause, "directory %s has unsafe permissions", base);
		goto fail;
	}
	xasprintf(&path, "%s/%s", base, label);
	free(base);
	return path;

fail:
	free(base);
	return NULL;
}

/* Terminal features arrive with the client terminal; until then the names are kept. */
int
tty_add_features(int *feat, const char *s, const char *separators)
{
	(void)separators;
	log_debug("%s: %s", __func__, s);
	(void)feat;
	return 0;
}

int
vuzi_main(int argc, char **argv)
{
	char *path = NULL, *label = NULL;
	char *cause, **var;
	const char *s, *cwd;
	int opt, keys, feat = 0;
	uint64_t flags = 0;
	const struct options_table_entry *oe;
	u_int i;

	if (setlocale(LC_CTYPE, "en_US.UTF-8") == NULL &&
	    setlocale(LC_CTYPE, "C.UTF-8") == NULL) {
		if (setlocale(LC_CTYPE, "") == NULL) {
			fprintf(stderr, "%s: invalid LC_ALL, LC_CTYPE or LANG\n", program_name);
			exit(1);
		}
		s = nl_langinfo(CODESET);
		if (strcasecmp(s, "UTF-8") != 0 && strcasecmp(s, "UTF8") != 0) {
			fprintf(stderr, "%s: need UTF-8 locale (LC_CTYPE) but have %s\n",
			    program_name, s);
			exit(1);
		}
	}

	setlocale(LC_TIME, "");
	tzset();

	if (**argv == '-')
		flags = CLIENT_LOGIN;

	global_environ = environ_create();
	for (var = environ; var != NULL && *var != NULL; var++)
		environ_put(global_environ, *var, 0);
	if ((cwd = current_directory()) != NULL)
		environ_set(global_environ, "PWD", 0, "%s", cwd);
	expand_paths(VUZI_CONF, &cfg_files, &cfg_nfiles, 1);

	while ((opt = getopt(argc, argv, "+2c:CDdf:hlL:NqS:T:uUvV")) != EOF) {
		switch (opt) {
		case '2':
			tty_add_features(&feat, "256", ":,");
			break;
		case 'c':
			shell_command = optarg;
			break;
		case 'D':
			flags |= CLIENT_NOFORK;
			break;
		case 'C':
			if (flags & CLIENT_CONTROL)
				flags |= CLIENT_CONTROLCONTROL;
			else
				flags |= CLIENT_CONTROL;
			break;
		case 'f':
			if (cfg_quiet) {
				cfg_quiet = 0;
				for (i = 0; i < cfg_nfiles; i++)
					free(cfg_files[i]);
				cfg_nfiles = 0;
			}
			cfg_files = (char **)xreallocarray(cfg_files, cfg_nfiles + 1,
			    sizeof *cfg_files);
			cfg_files[cfg_nfiles++] = xstrdup(optarg);
			break;
		case 'h':
			print_usage(0);
		case 'V':
			printf("vuzi %s\n", program_version());
			exit(0);
		case 'l':
			flags |= CLIENT_LOGIN;
			break;
		case 'L':
			free(label);
			label = xstrdup(optarg);
			break;
		case 'N':
			flags |= CLIENT_NOSTARTSERVER;
			break;
		case 'q':
			break;
		case 'S':
			free(path);
			path = xstrdup(optarg);
			break;
		case 'T':
			tty_add_features(&feat, optarg, ":,");
			break;
		case 'u':
			flags |= CLIENT_UTF8;
			break;
		case 'v':
			log_add_level();
			break;
		default:
			print_usage(1);
		}
	}
	argc -= optind;
	argv += optind;

	if (shell_command != NULL && argc != 0)
		print_usage(1);
	if ((flags & CLIENT_NOFORK) && argc != 0)
		print_usage(1);

	/* Linux has no pseudo-terminal master handle to fetch up front. */
	ptm_fd = INT_MAX;

	if (getenv("VUZI") != NULL)
		flags |= CLIENT_UTF8;
	else {
		s = getenv("LC_ALL");
		if (s == NULL || *s == '\0')
			s = getenv("LC_CTYPE");
		if (s == NULL || *s == '\0')
			s = getenv("LANG");
		if (s == NULL || *s == '\0')
			s = "";
		if (strcasestr(s, "UTF-8") != NULL || strcasestr(s, "UTF8") != NULL)
			flags |= CLIENT_UTF8;
	}

	vuzi_options_init_globals();
	(void)oe;

	options_set_string(global_s_options, "default-shell", 0, "%s", getshell());

	/* Override keys to vi if VISUAL or EDITOR are set. */
	if ((s = getenv("VISUAL")) != NULL || (s = getenv("EDITOR")) != NULL) {
		options_set_string(global_options, "editor", 0, "%s", s);
		const char *slash = strrchr(s, '/');
		if (slash != NULL)
			s = slash + 1;
		if (strstr(s, "vi") != NULL)
			keys = 1; /* vi */
		else
			keys = 0; /* emacs */
		options_set_number(global_s_options, "status-keys", keys);
		options_set_number(global_w_options, "mode-keys", keys);
	}

	/* If socket is specified on the command-line with -S or -L, it is used. */
	if (path == NULL && label == NULL) {
		s = getenv("VUZI");
		if (s != NULL && *s != '\0' && *s != ',') {
			path = xstrdup(s);
			path[strcspn(path, ",")] = '\0';
		}
	}
	if (path == NULL) {
		if ((path = make_label(label, &cause)) == NULL) {
			if (cause != NULL) {
				fprintf(stderr, "%s\n", cause);
				free(cause);
			}
			exit(1);
		}
		flags |= CLIENT_DEFAULTSOCKET;
	}
	socket_path = path;
	environ_socket_path = path;
	free(label);

	/* Pass control to the client. */
	exit(client_main(osdep_event_init(), argc, argv, flags, feat));
}
