// The client process: connects to the server (starting one when needed), identifies itself,
// sends its command and serves the server until told to exit.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/tty_term.h"

static struct vuziproc *client_proc;
static struct vuzipeer *client_peer;
static uint64_t client_flags;
static int client_suspended;
static enum {
	CLIENT_EXIT_NONE,
	CLIENT_EXIT_DETACHED,
	CLIENT_EXIT_DETACHED_HUP,
	CLIENT_EXIT_LOST_TTY,
	CLIENT_EXIT_TERMINATED,
	CLIENT_EXIT_LOST_SERVER,
	CLIENT_EXIT_EXITED,
	CLIENT_EXIT_SERVER_EXITED,
	CLIENT_EXIT_MESSAGE,
} client_exitreason = CLIENT_EXIT_NONE;
static int client_exitflag;
static int client_exitval;
static enum msgtype client_exittype;
static const char *client_exitsession;
static char *client_exitmessage;
static const char *client_execshell;
static const char *client_execcmd;
static int client_attached;

static void client_dispatch(struct imsg *, void *);

static int
client_get_lock(char *lockfile)
{
	int lockfd;

	log_debug("lock file is %s", lockfile);

	if ((lockfd = open(lockfile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) == -1) {
		log_debug("open failed: %s", strerror(errno));
		return -1;
	}

	if (flock(lockfd, LOCK_EX | LOCK_NB) == -1) {
		log_debug("flock failed: %s", strerror(errno));
		if (errno != EAGAIN)
			return lockfd;
		while (flock(lockfd, LOCK_EX) == -1 && errno == EINTR)
			/* nothing */;
		close(lockfd);
		return -2;
	}
	log_debug("flock succeeded");
	return lockfd;
}

static int
client_connect(struct event_base *base, const char *path, uint64_t flags)
{
	struct sockaddr_un sa;
	size_t size;
	int fd, lockfd = -1, locked = 0;
	char *lockfile = NULL;

	memset(&sa, 0, sizeof sa);
	sa.sun_family = AF_UNIX;
	size = strlcpy(sa.sun_path, path, sizeof sa.sun_path);
	if (size >= sizeof sa.sun_path) {
		errno = ENAMETOOLONG;
		return -1;
	}
	log_debug("socket is %s", path);

retry:
	if ((fd = socket(AF_UNIX, SOCK_STREAM, 0)) == -1)
		return -1;

	log_debug("trying connect");
	if (connect(fd, (struct sockaddr *)&sa, sizeof sa) == -1) {
		log_debug("connect failed: %s", strerror(errno));
		if (errno != ECONNREFUSED && errno != ENOENT)
			goto failed;
		if (flags & CLIENT_NOSTARTSERVER)
			goto failed;
		if (~flags & CLIENT_STARTSERVER)
			goto failed;
		close(fd);

		if (!locked) {
			xasprintf(&lockfile, "%s.lock", path);
			if ((lockfd = client_get_lock(lockfile)) < 0) {
				log_debug("didn't get lock (%d)", lockfd);

				free(lockfile);
				lockfile = NULL;

				if (lockfd == -2)
					goto retry;
			}
			log_debug("got lock (%d)", lockfd);

			/* The server may have started while this client waited for the lock. */
			locked = 1;
			goto retry;
		}

		/* Only a stale socket goes; any other file there makes the server's start fail. */
		struct stat sb;
		if (lockfd >= 0 && lstat(path, &sb) == 0 && S_ISSOCK(sb.st_mode) &&
		    unlink(path) != 0 && errno != ENOENT) {
			free(lockfile);
			close(lockfd);
			return -1;
		}
		fd = server_start(client_proc, flags, base, lockfd, lockfile);
	}

	if (locked && lockfd >= 0) {
		free(lockfile);
		close(lockfd);
	}
	fd_set_blocking(fd, 0);
	return fd;

failed:
	if (locked) {
		free(lockfile);
		close(lockfd);
	}
	close(fd);
	return -1;
}

static const char *
client_exit_message(void)
{
	static char msg[256];

	switch (client_exitreason) {
	case CLIENT_EXIT_NONE:
		break;
	case CLIENT_EXIT_DETACHED:
		if (client_exitsession != NULL) {
			xsnprintf(msg, sizeof msg, "detached (from session %s)", client_exitsession);
			return msg;
		}
		return "detached";
	case CLIENT_EXIT_DETACHED_HUP:
		if (client_exitsession != NULL) {
			xsnprintf(msg, sizeof msg, "detached and SIGHUP (from session %s)",
			    client_exitsession);
			return msg;
		}
		return "detached and SIGHUP";
	case CLIENT_EXIT_LOST_TTY:
		return "lost tty";
	case CLIENT_EXIT_TERMINATED:
		return "terminated";
	case CLIENT_EXIT_LOST_SERVER:
		return "server exited unexpectedly";
	case CLIENT_EXIT_EXITED:
		return "exited";
	case CLIENT_EXIT_SERVER_EXITED:
		return "server exited";
	case CLIENT_EXIT_MESSAGE:
		return client_exitmessage;
	}
	return "unknown reason";
}

[[noreturn]] static void
client_exec(const char *shell, const char *shellcmd)
{
	char *argv0;
	const char *name, *ptr;

	log_debug("shell %s, command %s", shell, shellcmd);
	ptr = strrchr(shell, '/');
	if (ptr != NULL && *(ptr + 1) != '\0')
		name = ptr + 1;
	else
		name = shell;
	if (client_flags & CLIENT_LOGIN)
		xasprintf(&argv0, "-%s", name);
	else
		xasprintf(&argv0, "%s", name);
	setenv("SHELL", shell, 1);

	proc_clear_signals(client_proc, 1);

	fd_set_blocking(STDIN_FILENO, 1);
	fd_set_blocking(STDOUT_FILENO, 1);
	fd_set_blocking(STDERR_FILENO, 1);
	closefrom(STDERR_FILENO + 1);

	execl(shell, argv0, "-c", shellcmd, (char *)NULL);
	fatal("execl failed");
}

static void
client_signal(int sig)
{
	struct sigaction sigact;
	int status;
	pid_t pid;

	log_debug("%s: %s", __func__, strsignal(sig));
	if (sig == SIGCHLD) {
		for (;;) {
			pid = waitpid(WAIT_ANY, &status, WNOHANG);
			if (pid == 0)
				break;
			if (pid == -1) {
				if (errno == ECHILD)
					break;
				log_debug("waitpid failed: %s", strerror(errno));
			}
		}
	} else if (!client_attached) {
		if (sig == SIGTERM || sig == SIGHUP)
			proc_exit(client_proc);
	} else {
		switch (sig) {
		case SIGHUP:
			client_exitreason = CLIENT_EXIT_LOST_TTY;
			client_exitval = 1;
			proc_send(client_peer, MSG_EXITING, -1, NULL, 0);
			break;
		case SIGTERM:
			if (!client_suspended)
				client_exitreason = CLIENT_EXIT_TERMINATED;
			client_exitval = 1;
			proc_send(client_peer, MSG_EXITING, -1, NULL, 0);
			break;
		case SIGWINCH:
			proc_send(client_peer, MSG_RESIZE, -1, NULL, 0);
			break;
		case SIGCONT:
			memset(&sigact, 0, sizeof sigact);
			sigemptyset(&sigact.sa_mask);
			sigact.sa_flags = SA_RESTART;
			sigact.sa_handler = SIG_IGN;
			if (sigaction(SIGTSTP, &sigact, NULL) != 0)
				fatal("sigaction failed");
			proc_send(client_peer, MSG_WAKEUP, -1, NULL, 0);
			client_suspended = 0;
			break;
		}
	}
}

int
client_main(struct event_base *base, int argc, char **argv, uint64_t flags, int feat)
{
	struct cmd_parse_result *pr;
	struct msg_command *data;
	int fd, i;
	const char *ttynam, *termname, *cwd;
	pid_t ppid;
	char *line = NULL, **caps = NULL, *cause;
	u_int ncaps = 0;
	struct args_value *values;
	size_t size, linesize = 0;
	ssize_t linelen;
	char **var;

	if (shell_command != NULL) {
		flags |= CLIENT_STARTSERVER;
	} else if (argc == 0) {
		flags |= CLIENT_STARTSERVER;
	} else {
		values = args_from_vector(argc, argv);
		pr = cmd_parse_from_arguments(values, (u_int)argc, NULL);
		if (pr->status == CMD_PARSE_SUCCESS) {
			if (cmd_list_any_have(pr->cmdlist, CMD_STARTSERVER))
				flags |= CLIENT_STARTSERVER;
			cmd_list_free(pr->cmdlist);
		} else
			free(pr->error);
		args_free_values(values, (u_int)argc);
		free(values);
	}

	client_proc = proc_start("client");
	proc_set_signals(client_proc, client_signal);

	flags |= CLIENT_CONFIRMWRITES;
	client_flags = flags;
	log_debug("flags are %#llx", (unsigned long long)client_flags);

	fd = client_connect(base, socket_path, client_flags);
	if (fd == -1) {
		if (errno == ECONNREFUSED || errno == ENOENT) {
			fprintf(stderr, "no server running on %s\n", socket_path);
		} else {
			fprintf(stderr, "error connecting to %s (%s)\n", socket_path,
			    strerror(errno));
		}
		return 1;
	}
	client_peer = proc_add_peer(client_proc, fd, client_dispatch, NULL);

	if ((cwd = current_directory()) == NULL && (cwd = home_directory()) == NULL)
		cwd = "/";
	if ((ttynam = ttyname(STDIN_FILENO)) == NULL)
		ttynam = "";
	if ((termname = getenv("TERM")) == NULL)
		termname = "";

	if (isatty(STDIN_FILENO) && *termname != '\0' &&
	    tty_term_read_terminfo(termname, STDIN_FILENO, &caps, &ncaps, &cause) != 0) {
		fprintf(stderr, "%s\n", cause);
		free(cause);
		return 1;
	}

	/* Identify. */
	proc_send(client_peer, MSG_IDENTIFY_LONGFLAGS, -1, &client_flags, sizeof client_flags);
	proc_send(client_peer, MSG_IDENTIFY_LONGFLAGS, -1, &client_flags, sizeof client_flags);
	proc_send(client_peer, MSG_IDENTIFY_TERM, -1, termname, strlen(termname) + 1);
	proc_send(client_peer, MSG_IDENTIFY_FEATURES, -1, &feat, sizeof feat);
	proc_send(client_peer, MSG_IDENTIFY_TTYNAME, -1, ttynam, strlen(ttynam) + 1);
	proc_send(client_peer, MSG_IDENTIFY_CWD, -1, cwd, strlen(cwd) + 1);
	for (u_int j = 0; j < ncaps; j++)
		proc_send(client_peer, MSG_IDENTIFY_TERMINFO, -1, caps[j], strlen(caps[j]) + 1);
	if ((fd = dup(STDIN_FILENO)) == -1)
		fatal("dup failed");
	proc_send(client_peer, MSG_IDENTIFY_STDIN, fd, NULL, 0);
	if ((fd = dup(STDOUT_FILENO)) == -1)
		fatal("dup failed");
	proc_send(client_peer, MSG_IDENTIFY_STDOUT, fd, NULL, 0);
	pid_t pid = getpid();
	proc_send(client_peer, MSG_IDENTIFY_CLIENTPID, -1, &pid, sizeof pid);
	for (var = environ; var != NULL && *var != NULL; var++) {
		size = strlen(*var) + 1;
		if (size > MAX_IMSGSIZE - IMSG_HEADER_SIZE)
			continue;
		proc_send(client_peer, MSG_IDENTIFY_ENVIRON, -1, *var, size);
	}
	proc_send(client_peer, MSG_IDENTIFY_DONE, -1, NULL, 0);
	tty_term_free_entries(caps, ncaps);
	proc_flush_peer(client_peer);

	if (shell_command != NULL)
		proc_send(client_peer, MSG_SHELL, -1, NULL, 0);
	else {
		size = 0;
		for (i = 0; i < argc; i++)
			size += strlen(argv[i]) + 1;
		if (size > MAX_IMSGSIZE - (sizeof *data) - IMSG_HEADER_SIZE) {
			fprintf(stderr, "command too long\n");
			return 1;
		}
		data = (struct msg_command *)xmalloc((sizeof *data) + size);

		data->argc = argc;
		if (cmd_pack_argv(argc, argv, (char *)(data + 1), size) != 0) {
			fprintf(stderr, "command too long\n");
			free(data);
			return 1;
		}
		size += sizeof *data;

		if (proc_send(client_peer, MSG_COMMAND, -1, data, size) != 0) {
			fprintf(stderr, "failed to send command\n");
			free(data);
			return 1;
		}
		free(data);
	}

	proc_loop(client_proc, NULL);

	if (client_exittype == MSG_EXEC)
		client_exec(client_execshell, client_execcmd);

	if (client_attached) {
		if (client_exitreason != CLIENT_EXIT_NONE)
			printf("[%s]\n", client_exit_message());

		ppid = getppid();
		if (client_exittype == MSG_DETACHKILL && ppid > 1)
			kill(ppid, SIGHUP);
	} else if (client_flags & CLIENT_CONTROL) {
		if (client_exitreason != CLIENT_EXIT_NONE)
			printf("%%exit %s\n", client_exit_message());
		else
			printf("%%exit\n");
		fflush(stdout);
		if (client_flags & CLIENT_WAITEXIT) {
			setvbuf(stdin, NULL, _IOLBF, 0);
			for (;;) {
				linelen = getline(&line, &linesize, stdin);
				if (linelen <= 1)
					break;
			}
			free(line);
		}
	} else if (client_exitreason != CLIENT_EXIT_NONE)
		fprintf(stderr, "%s\n", client_exit_message());
	fflush(stdout);
	fd_set_blocking(STDIN_FILENO, 1);
	fd_set_blocking(STDOUT_FILENO, 1);
	fd_set_blocking(STDERR_FILENO, 1);
	return client_exitval;
}

static void
client_dispatch_exit_message(char *data, size_t datalen)
{
	int retval;

	if (datalen < sizeof retval && datalen != 0)
		fatalx("bad MSG_EXIT size");

	if (datalen >= sizeof retval) {
		memcpy(&retval, data, sizeof retval);
		client_exitval = retval;
	}

	if (datalen > sizeof retval) {
		datalen -= sizeof retval;
		data += sizeof retval;

		client_exitmessage = (char *)xmalloc(datalen);
		memcpy(client_exitmessage, data, datalen);
		client_exitmessage[datalen - 1] = '\0';

		client_exitreason = CLIENT_EXIT_MESSAGE;
	}
}

static void
client_dispatch_wait(struct imsg *imsg)
{
	char *data;
	ssize_t datalen;

	data = (char *)imsg->data;
	datalen = (ssize_t)(imsg->hdr.len - IMSG_HEADER_SIZE);

	switch (imsg->hdr.type) {
	case MSG_EXIT:
	case MSG_SHUTDOWN:
		client_dispatch_exit_message(data, (size_t)datalen);
		client_exitflag = 1;
		if (!file_client_left())
			proc_exit(client_proc);
		break;
	case MSG_READY:
		if (datalen != 0)
			fatalx("bad MSG_READY size");
		client_attached = 1;
		proc_send(client_peer, MSG_RESIZE, -1, NULL, 0);
		break;
	case MSG_VERSION:
		if (datalen != 0)
			fatalx("bad MSG_VERSION size");
		fprintf(stderr, "protocol version mismatch (client %d, server %u)\n",
		    PROTOCOL_VERSION, imsg->hdr.peerid & 0xff);
		client_exitval = 1;
		proc_exit(client_proc);
		break;
	case MSG_FLAGS:
		if (datalen != sizeof client_flags)
			fatalx("bad MSG_FLAGS string");
		memcpy(&client_flags, data, sizeof client_flags);
		log_debug("new flags are %#llx", (unsigned long long)client_flags);
		break;
	case MSG_SHELL:
		if (datalen == 0 || data[datalen - 1] != '\0')
			fatalx("bad MSG_SHELL string");
		client_exec(data, shell_command);
		/* NOTREACHED */
	case MSG_DETACH:
	case MSG_DETACHKILL:
		proc_send(client_peer, MSG_EXITING, -1, NULL, 0);
		break;
	case MSG_EXITED:
		proc_exit(client_proc);
		break;
	case MSG_OLDSTDERR:
	case MSG_OLDSTDIN:
	case MSG_OLDSTDOUT:
		fprintf(stderr, "server version is too old for client\n");
		proc_exit(client_proc);
		break;
	case MSG_WRITE_OPEN:
		file_write_open(client_peer, imsg);
		break;
	case MSG_WRITE:
		file_write_data(imsg);
		break;
	case MSG_WRITE_CLOSE:
		file_write_close(client_peer, imsg);
		break;
	}
}

static void
client_dispatch_attached(struct imsg *imsg)
{
	struct sigaction sigact;
	char *data;
	ssize_t datalen;

	data = (char *)imsg->data;
	datalen = (ssize_t)(imsg->hdr.len - IMSG_HEADER_SIZE);

	switch (imsg->hdr.type) {
	case MSG_FLAGS:
		if (datalen != sizeof client_flags)
			fatalx("bad MSG_FLAGS string");
		memcpy(&client_flags, data, sizeof client_flags);
		log_debug("new flags are %#llx", (unsigned long long)client_flags);
		break;
	case MSG_DETACH:
	case MSG_DETACHKILL:
		if (datalen == 0 || data[datalen - 1] != '\0')
			fatalx("bad MSG_DETACH string");

		client_exitsession = xstrdup(data);
		client_exittype = (enum msgtype)imsg->hdr.type;
		if (imsg->hdr.type == MSG_DETACHKILL)
			client_exitreason = CLIENT_EXIT_DETACHED_HUP;
		else
			client_exitreason = CLIENT_EXIT_DETACHED;
		proc_send(client_peer, MSG_EXITING, -1, NULL, 0);
		break;
	case MSG_EXEC:
		if (datalen == 0 || data[datalen - 1] != '\0' ||
		    strlen(data) + 1 == (size_t)datalen)
			fatalx("bad MSG_EXEC string");
		client_execcmd = xstrdup(data);
		client_execshell = xstrdup(data + strlen(data) + 1);

		client_exittype = (enum msgtype)imsg->hdr.type;
		proc_send(client_peer, MSG_EXITING, -1, NULL, 0);
		break;
	case MSG_EXIT:
		client_dispatch_exit_message(data, (size_t)datalen);
		if (client_exitreason == CLIENT_EXIT_NONE)
			client_exitreason = CLIENT_EXIT_EXITED;
		proc_send(client_peer, MSG_EXITING, -1, NULL, 0);
		break;
	case MSG_EXITED:
		if (datalen != 0)
			fatalx("bad MSG_EXITED size");
		proc_exit(client_proc);
		break;
	case MSG_SHUTDOWN:
		if (datalen != 0)
			fatalx("bad MSG_SHUTDOWN size");
		proc_send(client_peer, MSG_EXITING, -1, NULL, 0);
		client_exitreason = CLIENT_EXIT_SERVER_EXITED;
		client_exitval = 1;
		break;
	case MSG_SUSPEND:
		if (datalen != 0)
			fatalx("bad MSG_SUSPEND size");
		memset(&sigact, 0, sizeof sigact);
		sigemptyset(&sigact.sa_mask);
		sigact.sa_flags = SA_RESTART;
		sigact.sa_handler = SIG_DFL;
		if (sigaction(SIGTSTP, &sigact, NULL) != 0)
			fatal("sigaction failed");
		client_suspended = 1;
		kill(getpid(), SIGTSTP);
		break;
	case MSG_LOCK:
		if (datalen == 0 || data[datalen - 1] != '\0')
			fatalx("bad MSG_LOCK string");
		if (system(data) == -1)
			log_debug("lock command failed");
		proc_send(client_peer, MSG_UNLOCK, -1, NULL, 0);
		break;
	}
}

static void
client_dispatch(struct imsg *imsg, void *)
{
	if (imsg == NULL) {
		if (!client_exitflag) {
			client_exitreason = CLIENT_EXIT_LOST_SERVER;
			client_exitval = 1;
		}
		proc_exit(client_proc);
		return;
	}

	if (client_attached)
		client_dispatch_attached(imsg);
	else
		client_dispatch_wait(imsg);
}
