// The process layer of client and server: one event loop, signals as events, and one peer
// per connection carrying framed messages of one protocol version.
#include <sys/socket.h>
#include <sys/utsname.h>

#include <errno.h>
#include <fcntl.h>
#include <ncurses.h>
#include <signal.h>
#include <unistd.h>

#include "guest/linux/multiplexer/proc.h"
#include "guest/linux/multiplexer/vuzi_main.h"

struct vuziproc {
	const char *name;
	int exit;

	void (*signalcb)(int);

	struct event ev_sigint;
	struct event ev_sighup;
	struct event ev_sigchld;
	struct event ev_sigcont;
	struct event ev_sigterm;
	struct event ev_sigusr1;
	struct event ev_sigusr2;
	struct event ev_sigwinch;

	TAILQ_HEAD(, vuzipeer) peers;
};

struct vuzipeer {
	struct vuziproc *parent;
	struct imsgbuf ibuf;
	struct event event;
	uid_t uid;
	gid_t gid;

	int flags;
#define PEER_BAD 0x1

	void (*dispatchcb)(struct imsg *, void *);
	void *arg;

	TAILQ_ENTRY(vuzipeer) entry;
};

static void proc_update_event(struct vuzipeer *);

static void
proc_event_cb(int, short events, void *arg)
{
	struct vuzipeer *peer = (struct vuzipeer *)arg;
	ssize_t n;
	struct imsg imsg;

	if (!(peer->flags & PEER_BAD) && (events & EV_READ)) {
		if (imsgbuf_read(&peer->ibuf) != 1) {
			peer->dispatchcb(NULL, peer->arg);
			return;
		}
		for (;;) {
			if ((n = imsg_get(&peer->ibuf, &imsg)) == -1) {
				peer->dispatchcb(NULL, peer->arg);
				return;
			}
			if (n == 0)
				break;
			log_debug("peer %p message %d", peer, imsg.hdr.type);

			if (imsg.hdr.type != MSG_VERSION &&
			    (imsg.hdr.peerid & 0xff) != PROTOCOL_VERSION) {
				log_debug("peer %p bad version %d", peer, imsg.hdr.peerid & 0xff);
				imsg_compose(&peer->ibuf, MSG_VERSION, PROTOCOL_VERSION, -1, -1, NULL, 0);
				peer->flags |= PEER_BAD;
				imsg_free(&imsg);
				break;
			}

			peer->dispatchcb(&imsg, peer->arg);
			imsg_free(&imsg);
		}
	}

	if (events & EV_WRITE) {
		if (imsgbuf_write(&peer->ibuf) == -1) {
			peer->dispatchcb(NULL, peer->arg);
			return;
		}
	}

	if ((peer->flags & PEER_BAD) && imsgbuf_queuelen(&peer->ibuf) == 0) {
		peer->dispatchcb(NULL, peer->arg);
		return;
	}

	proc_update_event(peer);
}

static void
proc_signal_cb(int signo, short, void *arg)
{
	struct vuziproc *vp = (struct vuziproc *)arg;

	vp->signalcb(signo);
}

static void
proc_update_event(struct vuzipeer *peer)
{
	short events;

	event_del(&peer->event);

	events = EV_READ;
	if (imsgbuf_queuelen(&peer->ibuf) > 0)
		events |= EV_WRITE;
	event_set(&peer->event, peer->ibuf.fd, events, proc_event_cb, peer);

	event_add(&peer->event, NULL);
}

int
proc_send(struct vuzipeer *peer, int type, int fd, const void *buf, size_t len)
{
	struct imsgbuf *ibuf = &peer->ibuf;
	void *vp = (void *)buf;
	int retval;

	if (peer->flags & PEER_BAD)
		return -1;
	log_debug("sending message %d to peer %p (%zu bytes)", type, peer, len);

	retval = imsg_compose(ibuf, (uint32_t)type, PROTOCOL_VERSION, -1, fd, vp, len);
	if (retval != 1)
		return -1;
	proc_update_event(peer);
	return 0;
}

struct vuziproc *
proc_start(const char *name)
{
	struct vuziproc *vp;
	struct utsname u;

	log_open(name);
	if (proctitle_ready)
		setproctitle("%s (%s)", name, socket_path != NULL ? socket_path : "");

	if (uname(&u) < 0)
		memset(&u, 0, sizeof u);

	log_debug("%s started (%ld): version %s, socket %s, protocol %d", name, (long)getpid(),
	    program_version(), socket_path != NULL ? socket_path : "", PROTOCOL_VERSION);
	log_debug("on %s %s %s", u.sysname, u.release, u.version);
	log_debug("using libevent %s %s", event_get_version(), event_get_method());
	log_debug("using ncurses %s %06u", "6.6", 20251230U);

	vp = (struct vuziproc *)xcalloc(1, sizeof *vp);
	vp->name = xstrdup(name);
	TAILQ_INIT(&vp->peers);

	return vp;
}

void
proc_free(struct vuziproc *vp)
{
	free((void *)vp->name);
	free(vp);
}

void
proc_loop(struct vuziproc *vp, int (*loopcb)(void))
{
	log_debug("%s loop enter", vp->name);
	do
		event_loop(EVLOOP_ONCE);
	while (!vp->exit && (loopcb == NULL || !loopcb()));
	log_debug("%s loop exit", vp->name);
}

void
proc_exit(struct vuziproc *vp)
{
	struct vuzipeer *peer;

	TAILQ_FOREACH(peer, &vp->peers, entry)
		imsgbuf_flush(&peer->ibuf);
	vp->exit = 1;
}

void
proc_set_signals(struct vuziproc *vp, void (*signalcb)(int))
{
	struct sigaction sa;

	vp->signalcb = signalcb;

	memset(&sa, 0, sizeof sa);
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	sa.sa_handler = SIG_IGN;

	sigaction(SIGPIPE, &sa, NULL);
	sigaction(SIGTSTP, &sa, NULL);
	sigaction(SIGTTIN, &sa, NULL);
	sigaction(SIGTTOU, &sa, NULL);
	sigaction(SIGQUIT, &sa, NULL);

	signal_set(&vp->ev_sigint, SIGINT, proc_signal_cb, vp);
	signal_add(&vp->ev_sigint, NULL);
	signal_set(&vp->ev_sighup, SIGHUP, proc_signal_cb, vp);
	signal_add(&vp->ev_sighup, NULL);
	signal_set(&vp->ev_sigchld, SIGCHLD, proc_signal_cb, vp);
	signal_add(&vp->ev_sigchld, NULL);
	signal_set(&vp->ev_sigcont, SIGCONT, proc_signal_cb, vp);
	signal_add(&vp->ev_sigcont, NULL);
	signal_set(&vp->ev_sigterm, SIGTERM, proc_signal_cb, vp);
	signal_add(&vp->ev_sigterm, NULL);
	signal_set(&vp->ev_sigusr1, SIGUSR1, proc_signal_cb, vp);
	signal_add(&vp->ev_sigusr1, NULL);
	signal_set(&vp->ev_sigusr2, SIGUSR2, proc_signal_cb, vp);
	signal_add(&vp->ev_sigusr2, NULL);
	signal_set(&vp->ev_sigwinch, SIGWINCH, proc_signal_cb, vp);
	signal_add(&vp->ev_sigwinch, NULL);
}

void
proc_clear_signals(struct vuziproc *vp, int defaults)
{
	struct sigaction sa;

	memset(&sa, 0, sizeof sa);
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	sa.sa_handler = SIG_DFL;

	sigaction(SIGPIPE, &sa, NULL);
	sigaction(SIGTSTP, &sa, NULL);

	signal_del(&vp->ev_sigint);
	signal_del(&vp->ev_sighup);
	signal_del(&vp->ev_sigchld);
	signal_del(&vp->ev_sigcont);
	signal_del(&vp->ev_sigterm);
	signal_del(&vp->ev_sigusr1);
	signal_del(&vp->ev_sigusr2);
	signal_del(&vp->ev_sigwinch);

	if (defaults) {
		sigaction(SIGINT, &sa, NULL);
		sigaction(SIGQUIT, &sa, NULL);
		sigaction(SIGHUP, &sa, NULL);
		sigaction(SIGCHLD, &sa, NULL);
		sigaction(SIGCONT, &sa, NULL);
		sigaction(SIGTERM, &sa, NULL);
		sigaction(SIGUSR1, &sa, NULL);
		sigaction(SIGUSR2, &sa, NULL);
		sigaction(SIGWINCH, &sa, NULL);
	}
}

struct vuzipeer *
proc_add_peer(struct vuziproc *vp, int fd, void (*dispatchcb)(struct imsg *, void *), void *arg)
{
	struct vuzipeer *peer;
	struct ucred cred;
	socklen_t len = sizeof cred;

	peer = (struct vuzipeer *)xcalloc(1, sizeof *peer);
	peer->parent = vp;

	peer->dispatchcb = dispatchcb;
	peer->arg = arg;

	if (imsgbuf_init(&peer->ibuf, fd) == -1)
		fatal("imsgbuf_init");
	imsgbuf_allow_fdpass(&peer->ibuf);
	event_set(&peer->event, fd, EV_READ, proc_event_cb, peer);

	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
		peer->uid = cred.uid;
		peer->gid = cred.gid;
	} else
		peer->uid = peer->gid = (uid_t)-1;

	log_debug("add peer %p: %d (%p)", peer, fd, arg);
	TAILQ_INSERT_TAIL(&vp->peers, peer, entry);

	proc_update_event(peer);
	return peer;
}

void
proc_remove_peer(struct vuzipeer *peer)
{
	TAILQ_REMOVE(&peer->parent->peers, peer, entry);
	log_debug("remove peer %p", peer);

	event_del(&peer->event);
	imsgbuf_clear(&peer->ibuf);

	close(peer->ibuf.fd);
	free(peer);
}

void
proc_kill_peer(struct vuzipeer *peer)
{
	peer->flags |= PEER_BAD;
}

int
proc_peer_is_bad(struct vuzipeer *peer)
{
	return (peer->flags & PEER_BAD) != 0;
}

void
proc_flush_peer(struct vuzipeer *peer)
{
	imsgbuf_flush(&peer->ibuf);
}

void
proc_toggle_log(struct vuziproc *vp)
{
	log_toggle(vp->name);
}

pid_t
proc_fork_and_daemon(int *fd)
{
	pid_t pid;
	int pair[2];

	if (socketpair(AF_UNIX, SOCK_STREAM, PF_UNSPEC, pair) != 0)
		fatal("socketpair failed");
	switch (pid = fork()) {
	case -1:
		fatal("fork failed");
	case 0:
		close(pair[0]);
		*fd = pair[1];
		if (daemon(1, 0) != 0)
			fatal("daemon failed");
		return 0;
	default:
		close(pair[1]);
		*fd = pair[0];
		return pid;
	}
}

uid_t
proc_get_peer_uid(struct vuzipeer *peer)
{
	return peer->uid;
}

gid_t
proc_get_peer_gid(struct vuzipeer *peer)
{
	return peer->gid;
}
