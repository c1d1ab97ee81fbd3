// The server process: its socket, accepting clients, the loop, signals, reaping pane
// processes, the message log and the access list.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/hooks.h"
#include "guest/linux/multiplexer/input_keys.h"
#include "guest/linux/multiplexer/job.h"
#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/server.h"

struct clients clients;
struct vuziproc *server_proc;
static int server_fd = -1;
static uint64_t server_client_flags;
int server_exit;
static struct event server_ev_accept;
static struct event server_ev_tidy;
struct timeval start_time;
struct cmd_find_state marked_pane;

struct message_entry {
	char *msg;
	u_int msg_num;
	struct timeval msg_time;
	TAILQ_ENTRY(message_entry) entry;
};
static TAILQ_HEAD(, message_entry) message_log = TAILQ_HEAD_INITIALIZER(message_log);
static u_int message_next;

static void server_accept(int, short, void *);
static int server_loop(void);
static void server_signal(int);
static void server_child_signal(void);

int
server_create_socket(uint64_t flags, char **cause)
{
	struct sockaddr_un sa;
	struct stat sb;
	size_t size;
	mode_t mask;
	int fd, saved_errno;

	memset(&sa, 0, sizeof sa);
	sa.sun_family = AF_UNIX;
	size = strlcpy(sa.sun_path, socket_path, sizeof sa.sun_path);
	if (size >= sizeof sa.sun_path) {
		errno = ENAMETOOLONG;
		goto fail;
	}

	/*
	 * Only a stale socket is removed: any other file at the path (one the user made, or
	 * a link planted there) is left alone and the start fails.
	 */
	if (lstat(sa.sun_path, &sb) == 0) {
		if (!S_ISSOCK(sb.st_mode)) {
			errno = EEXIST;
			goto fail;
		}
		unlink(sa.sun_path);
	}

	if ((fd = socket(AF_UNIX, SOCK_STREAM, 0)) == -1)
		goto fail;

	if (flags & CLIENT_DEFAULTSOCKET)
		mask = umask(S_IXUSR | S_IXGRP | S_IRWXO);
	else
		mask = umask(S_IXUSR | S_IRWXG | S_IRWXO);
	if (bind(fd, (struct sockaddr *)&sa, sizeof sa) == -1) {
		saved_errno = errno;
		umask(mask);
		close(fd);
		errno = saved_errno;
		goto fail;
	}
	umask(mask);

	if (listen(fd, 128) == -1) {
		saved_errno = errno;
		close(fd);
		errno = saved_errno;
		goto fail;
	}
	fd_set_blocking(fd, 0);
	return fd;

fail:
	if (cause != NULL)
		xasprintf(cause, "error creating %s (%s)", socket_path, strerror(errno));
	return -1;
}

static void
server_tidy_event(int, short, void *)
{
	struct timeval tv = { 3600, 0 };
	uint64_t t = get_timer();

	format_tidy_jobs();
	log_debug("%s: took %llu milliseconds", __func__, (unsigned long long)(get_timer() - t));
	evtimer_add(&server_ev_tidy, &tv);
}

int
server_start(struct vuziproc *client, uint64_t flags, struct event_base *base, int lockfd,
    char *lockfile)
{
	int fd;
	sigset_t set, oldset;
	struct client *c = NULL;
	char *cause = NULL;
	struct timeval tv = { 3600, 0 };

	sigfillset(&set);
	sigprocmask(SIG_BLOCK, &set, &oldset);

	if (~flags & CLIENT_NOFORK) {
		if (proc_fork_and_daemon(&fd) != 0) {
			sigprocmask(SIG_SETMASK, &oldset, NULL);
			return fd;
		}
	}
	proc_clear_signals(client, 0);
	server_client_flags = flags;

	if (event_reinit(base) != 0)
		fatalx("event_reinit failed");
	server_proc = proc_start("server");

	proc_set_signals(server_proc, server_signal);
	sigprocmask(SIG_SETMASK, &oldset, NULL);

	if (log_get_level() > 1)
		tty_output_log_open();

	utf8_rebuild_width_cache();
	RB_INIT(&windows);
	RB_INIT(&all_window_panes);
	TAILQ_INIT(&clients);
	RB_INIT(&sessions);
	input_key_build();
	key_bindings_init();
	hooks_init();
	control_notify_register();
	cmd_find_clear_state(&marked_pane, 0);

	gettimeofday(&start_time, NULL);

	server_fd = server_create_socket(flags, &cause);
	if (server_fd != -1)
		server_update_socket();
	if (~flags & CLIENT_NOFORK)
		c = server_client_create(fd);
	else
		options_set_number(global_options, "exit-empty", 0);

	if (lockfd >= 0) {
		unlink(lockfile);
		free(lockfile);
		close(lockfd);
	}

	if (cause != NULL) {
		if (c != NULL) {
			c->exit_message = cause;
			c->retval = 1;
			c->flags |= CLIENT_EXIT;
		} else {
			fprintf(stderr, "%s\n", cause);
			exit(1);
		}
	}

	evtimer_set(&server_ev_tidy, server_tidy_event, NULL);
	evtimer_add(&server_ev_tidy, &tv);

	server_acl_init();

	server_add_accept(0);
	proc_loop(server_proc, server_loop);

	cmd_wait_for_flush();
	job_kill_all();
	exit(0);
}

static int
server_loop(void)
{
	struct client *c;
	u_int items;

	do {
		items = cmdq_next(NULL);
		TAILQ_FOREACH(c, &clients, entry) {
			if (c->flags & CLIENT_IDENTIFIED)
				items += cmdq_next(c);
		}
	} while (items != 0);

	server_client_loop();

	if (!options_get_number(global_options, "exit-empty") && !server_exit)
		return 0;

	if (!options_get_number(global_options, "exit-unattached")) {
		if (!RB_EMPTY(&sessions))
			return 0;
	}

	TAILQ_FOREACH(c, &clients, entry) {
		if (c->session != NULL)
			return 0;
	}

	if (!TAILQ_EMPTY(&clients))
		return 0;
	if (job_still_running())
		return 0;
	return 1;
}

void
server_send_exit(void)
{
	struct client *c, *c1;
	struct session *s, *s1;

	TAILQ_FOREACH_SAFE(c, &clients, entry, c1) {
		if (c->flags & CLIENT_SUSPENDED)
			server_client_lost(c);
		else {
			c->flags |= CLIENT_EXIT;
			c->exit_type = CLIENT_EXIT_SHUTDOWN;
		}
		c->session = NULL;
	}

	RB_FOREACH_SAFE(s, sessions, &sessions, s1)
		session_destroy(s, 1, __func__);
}

void
server_update_socket(void)
{
	struct session *s;
	static int last = -1;
	int n, mode;
	struct stat sb;

	n = 0;
	RB_FOREACH(s, sessions, &sessions) {
		if (s->attached != 0) {
			n++;
			break;
		}
	}

	if (n != last) {
		last = n;

		if (stat(socket_path, &sb) != 0)
			return;
		mode = sb.st_mode & ACCESSPERMS;
		if (n != 0) {
			if (mode & S_IRUSR)
				mode |= S_IXUSR;
			if (mode & S_IRGRP)
				mode |= S_IXGRP;
			if (mode & S_IROTH)
				mode |= S_IXOTH;
		} else
			mode &= ~(S_IXUSR | S_IXGRP | S_IXOTH);
		chmod(socket_path, (mode_t)mode);
	}
}

static void
server_accept(int fd, short events, void *)
{
	struct sockaddr_storage sa;
	socklen_t slen = sizeof sa;
	struct client *c;
	int newfd;

	server_add_accept(0);
	if (!(events & EV_READ))
		return;

	newfd = accept(fd, (struct sockaddr *)&sa, &slen);
	if (newfd == -1) {
		if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
			return;
		if (errno == ENFILE || errno == EMFILE) {
			/* Delete and don't try again for 1 second. */
			server_add_accept(1);
			return;
		}
		fatal("accept failed");
	}

	if (server_exit) {
		close(newfd);
		return;
	}
	/* Who the peer is was read from the socket when it was added, before any message. */
	c = server_client_create(newfd);
	if (!server_acl_join(c)) {
		c->exit_message = xstrdup("access not allowed");
		c->retval = 1;
		c->flags |= CLIENT_EXIT;
	}
}

void
server_add_accept(int timeout)
{
	struct timeval tv = { timeout, 0 };

	if (server_fd == -1)
		return;

	if (event_initialized(&server_ev_accept))
		event_del(&server_ev_accept);

	if (timeout == 0) {
		event_set(&server_ev_accept, server_fd, EV_READ, server_accept, NULL);
		event_add(&server_ev_accept, NULL);
	} else {
		event_set(&server_ev_accept, server_fd, EV_TIMEOUT, server_accept, NULL);
		event_add(&server_ev_accept, &tv);
	}
}

static void
server_signal(int sig)
{
	int fd;

	log_debug("%s: %s", __func__, strsignal(sig));
	switch (sig) {
	case SIGINT:
	case SIGTERM:
		server_exit = 1;
		server_send_exit();
		break;
	case SIGCHLD:
		server_child_signal();
		break;
	case SIGUSR1:
		if (event_initialized(&server_ev_accept))
			event_del(&server_ev_accept);
		fd = server_create_socket(server_client_flags, NULL);
		if (fd != -1) {
			close(server_fd);
			server_fd = fd;
			server_update_socket();
		}
		server_add_accept(0);
		break;
	case SIGUSR2:
		proc_toggle_log(server_proc);
		break;
	}
}

static struct window_pane *
server_find_pane_by_pid(pid_t pid)
{
	struct window *w;
	struct window_pane *wp;

	RB_FOREACH(w, windows, &windows) {
		TAILQ_FOREACH(wp, &w->panes, entry) {
			if (wp->pid == pid)
				return wp;
		}
	}
	return NULL;
}

static void
server_child_exited(pid_t pid, int status)
{
	struct window_pane *wp;

	if ((wp = server_find_pane_by_pid(pid)) == NULL)
		return;
	wp->status = status;
	wp->flags |= (PANE_STATUSREADY | PANE_EXITED);
	log_debug("%%%u exited", wp->id);
	if (wp->wait_item != NULL) {
		struct client *c = cmdq_get_client(wp->wait_item);
		if (c != NULL) {
			if (WIFEXITED(status))
				c->retval = WEXITSTATUS(status);
			else if (WIFSIGNALED(status))
				c->retval = WTERMSIG(status) + 128;
		}
		cmdq_continue(wp->wait_item);
		wp->wait_item = NULL;
	}
	if (window_pane_can_destroy(wp))
		server_destroy_pane(wp, 1);
}

static void
server_child_stopped(pid_t pid, int status)
{
	struct window_pane *wp;
	struct window *w;

	if (WSTOPSIG(status) == SIGTTIN || WSTOPSIG(status) == SIGTTOU)
		return;
	RB_FOREACH(w, windows, &windows) {
		TAILQ_FOREACH(wp, &w->panes, entry) {
			if (wp->pid == pid) {
				if (killpg(pid, SIGCONT) != 0)
					kill(pid, SIGCONT);
			}
		}
	}
}

static void
server_child_signal(void)
{
	int status;
	pid_t pid;

	for (;;) {
		switch (pid = waitpid(WAIT_ANY, &status, WNOHANG | WUNTRACED)) {
		case -1:
			if (errno == ECHILD)
				return;
			fatal("waitpid failed");
		case 0:
			return;
		}
		if (WIFSTOPPED(status))
			server_child_stopped(pid, status);
		else if (WIFEXITED(status) || WIFSIGNALED(status))
			server_child_exited(pid, status);
		job_check_died(pid, status);
	}
}

void
server_add_message(const char *fmt, ...)
{
	struct message_entry *msg, *msg1;
	char *s;
	va_list ap;
	u_int limit;

	va_start(ap, fmt);
	xvasprintf(&s, fmt, ap);
	va_end(ap);

	log_debug("message: %s", s);

	msg = (struct message_entry *)xcalloc(1, sizeof *msg);
	gettimeofday(&msg->msg_time, NULL);
	msg->msg_num = message_next++;
	msg->msg = s;
	TAILQ_INSERT_TAIL(&message_log, msg, entry);

	limit = (u_int)options_get_number(global_options, "message-limit");
	TAILQ_FOREACH_SAFE(msg, &message_log, entry, msg1) {
		if (msg->msg_num + limit >= message_next)
			break;
		free(msg->msg);
		TAILQ_REMOVE(&message_log, msg, entry);
		free(msg);
	}
}

/* ---- the access list ---- */

struct server_acl_user {
	uid_t id;
	int flags;
	RB_ENTRY(server_acl_user) entry;
};

static int
server_acl_cmp(struct server_acl_user *a, struct server_acl_user *b)
{
	int ga = (a->flags & SERVER_ACL_GROUP) != 0, gb = (b->flags & SERVER_ACL_GROUP) != 0;

	if (ga != gb)
		return ga < gb ? -1 : 1;
	return (a->id < b->id ? -1 : a->id > b->id);
}

RB_HEAD(server_acl_entries, server_acl_user) server_acl_entries =
    RB_INITIALIZER(&server_acl_entries);
RB_GENERATE(server_acl_entries, server_acl_user, entry, server_acl_cmp);

static struct server_acl_user *
server_acl_find(uid_t id, int flags)
{
	struct server_acl_user find;

	find.id = id;
	find.flags = flags & SERVER_ACL_GROUP;
	return RB_FIND(server_acl_entries, &server_acl_entries, &find);
}

void
server_acl_init(void)
{
	struct server_acl_user *user, *user1;

	RB_FOREACH_SAFE(user, server_acl_entries, &server_acl_entries, user1) {
		RB_REMOVE(server_acl_entries, &server_acl_entries, user);
		free(user);
	}
	if (getuid() != 0)
		server_acl_user_allow(0, 0);
	server_acl_user_allow(getuid(), 0);
}

int
server_acl_user_find(uid_t id, int flags)
{
	return server_acl_find(id, flags) != NULL;
}

void
server_acl_user_allow(uid_t id, int flags)
{
	struct server_acl_user *user;

	if (server_acl_find(id, flags) != NULL)
		return;
	user = (struct server_acl_user *)xcalloc(1, sizeof *user);
	user->id = id;
	user->flags = flags & SERVER_ACL_GROUP;
	RB_INSERT(server_acl_entries, &server_acl_entries, user);
}

/* The entry a client matches: its user first, then its group. */
static struct server_acl_user *
server_acl_match(struct client *c)
{
	struct server_acl_user *user;
	uid_t uid;
	gid_t gid;

	if (c->peer == NULL)
		return NULL;
	uid = proc_get_peer_uid(c->peer);
	if (uid == (uid_t)-1)
		return NULL;
	if ((user = server_acl_find(uid, 0)) != NULL)
		return user;
	gid = proc_get_peer_gid(c->peer);
	if (gid == (gid_t)-1)
		return NULL;
	return server_acl_find(gid, SERVER_ACL_GROUP);
}

static void
server_acl_check_all(void)
{
	struct server_acl_user *user;
	struct client *c;

	TAILQ_FOREACH(c, &clients, entry) {
		if ((user = server_acl_match(c)) == NULL) {
			free(c->exit_message);
			c->exit_message = xstrdup("access not allowed");
			c->flags |= CLIENT_EXIT;
			continue;
		}
		if (user->flags & SERVER_ACL_READONLY)
			c->flags |= CLIENT_READONLY;
		else
			c->flags &= ~CLIENT_READONLY;
	}
}

void
server_acl_user_deny(uid_t id, int flags)
{
	struct server_acl_user *user;

	if ((user = server_acl_find(id, flags)) != NULL) {
		RB_REMOVE(server_acl_entries, &server_acl_entries, user);
		free(user);
	}
	server_acl_check_all();
}

void
server_acl_user_allow_write(uid_t id, int flags)
{
	struct server_acl_user *user;

	if ((user = server_acl_find(id, flags)) != NULL)
		user->flags &= ~SERVER_ACL_READONLY;
	server_acl_check_all();
}

void
server_acl_user_deny_write(uid_t id, int flags)
{
	struct server_acl_user *user;

	if ((user = server_acl_find(id, flags)) != NULL)
		user->flags |= SERVER_ACL_READONLY;
	server_acl_check_all();
}

int
server_acl_join(struct client *c)
{
	struct server_acl_user *user;

	if ((user = server_acl_match(c)) == NULL)
		return 0;
	if (user->flags & SERVER_ACL_READONLY)
		c->flags |= CLIENT_READONLY;
	return 1;
}
