// Jobs: a shell command on a socket pair; its output arrives through a buffered event, and it
// completes once its output has closed and its process has exited.
#include <sys/socket.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <paths.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/job.h"
#include "guest/linux/multiplexer/proc.h"

/* The compatibility header has no C++ guards of its own. */
extern "C" {
#include <event2/bufferevent_compat.h>
}

enum job_state { JOB_RUNNING, JOB_DEAD, JOB_CLOSED };

struct job {
	enum job_state state;
	int flags;
	char *cmd;
	pid_t pid;
	int status;
	int fd;
	struct bufferevent *event;
	job_update_cb updatecb;
	job_complete_cb completecb;
	job_free_cb freecb;
	void *data;
	LIST_ENTRY(job) entry;
};
static LIST_HEAD(joblist, job) all_jobs = LIST_HEAD_INITIALIZER(all_jobs);

static void
job_read_callback(struct bufferevent *, void *data)
{
	struct job *job = (struct job *)data;

	if (job->updatecb != NULL)
		job->updatecb(job);
}

static void
job_write_callback(struct bufferevent *bufev, void *data)
{
	struct job *job = (struct job *)data;
	size_t len = evbuffer_get_length(bufferevent_get_output(job->event));

	log_debug("job write %p: %s, pid %ld, output left %zu", job, job->cmd, (long)job->pid,
	    len);
	if (len == 0 && (~job->flags & JOB_KEEPWRITE)) {
		shutdown(job->fd, SHUT_WR);
		bufferevent_disable(bufev, EV_WRITE);
	}
}

static void
job_error_callback(struct bufferevent *, short, void *data)
{
	struct job *job = (struct job *)data;

	log_debug("job error %p: %s, pid %ld", job, job->cmd, (long)job->pid);
	if (job->state == JOB_DEAD) {
		if (job->completecb != NULL)
			job->completecb(job);
		job_free(job);
	} else {
		bufferevent_disable(job->event, EV_READ);
		job->state = JOB_CLOSED;
	}
}

struct job *
job_run(const char *cmd, int argc, char **argv, struct environ *, struct session *,
    const char *cwd, job_update_cb updatecb, job_complete_cb completecb, job_free_cb freecb,
    void *data, int flags, int, int)
{
	struct job *job;
	int out[2], nullfd;
	pid_t pid;
	sigset_t set, oldset;
	const char *shell = _PATH_BSHELL;

	if (socketpair(AF_UNIX, SOCK_STREAM, PF_UNSPEC, out) != 0)
		return NULL;
	log_debug("%s: cmd=%s, cwd=%s, shell=%s", __func__, cmd != NULL ? cmd : "",
	    cwd != NULL ? cwd : "", shell);

	/* Signals stay blocked until the child has reset its handlers. */
	sigfillset(&set);
	sigprocmask(SIG_BLOCK, &set, &oldset);
	switch (pid = fork()) {
	case -1:
		sigprocmask(SIG_SETMASK, &oldset, NULL);
		close(out[0]);
		close(out[1]);
		return NULL;
	case 0:
		for (int sig = 1; sig < NSIG; sig++)
			signal(sig, SIG_DFL);
		sigprocmask(SIG_SETMASK, &oldset, NULL);
		if (cwd != NULL && chdir(cwd) != 0) {
			const char *home = getenv("HOME");
			if (home == NULL || chdir(home) != 0)
				(void)chdir("/");
		}
		if (dup2(out[1], STDIN_FILENO) == -1 || dup2(out[1], STDOUT_FILENO) == -1)
			_exit(1);
		close(out[0]);
		if (out[1] != STDIN_FILENO && out[1] != STDOUT_FILENO)
			close(out[1]);
		nullfd = open(_PATH_DEVNULL, O_RDWR);
		if (nullfd != -1) {
			dup2(nullfd, STDERR_FILENO);
			if (nullfd > STDERR_FILENO)
				close(nullfd);
		}
		closefrom(STDERR_FILENO + 1);
		if (cmd != NULL) {
			setenv("SHELL", shell, 1);
			execl(shell, "sh", "-c", cmd, (char *)NULL);
		} else if (argc > 0)
			execvp(argv[0], argv);
		_exit(1);
	}
	sigprocmask(SIG_SETMASK, &oldset, NULL);
	close(out[1]);

	job = (struct job *)xcalloc(1, sizeof *job);
	job->state = JOB_RUNNING;
	job->flags = flags;
	job->cmd = xstrdup(cmd != NULL ? cmd : (argc > 0 ? argv[0] : ""));
	job->pid = pid;
	job->status = 0;
	job->fd = out[0];
	fcntl(job->fd, F_SETFL, fcntl(job->fd, F_GETFL) | O_NONBLOCK);
	job->updatecb = updatecb;
	job->completecb = completecb;
	job->freecb = freecb;
	job->data = data;
	job->event = bufferevent_new(job->fd, job_read_callback, job_write_callback,
	    job_error_callback, job);
	if (job->event == NULL)
		fatalx("out of memory");
	bufferevent_enable(job->event, EV_READ | EV_WRITE);
	LIST_INSERT_HEAD(&all_jobs, job, entry);
	log_debug("run job %p: %s, pid %ld", job, job->cmd, (long)job->pid);
	return job;
}

void
job_free(struct job *job)
{
	log_debug("free job %p: %s", job, job->cmd);
	LIST_REMOVE(job, entry);
	free(job->cmd);
	if (job->freecb != NULL && job->data != NULL)
		job->freecb(job->data);
	if (job->pid != -1)
		kill(job->pid, SIGTERM);
	if (job->event != NULL)
		bufferevent_free(job->event);
	if (job->fd != -1)
		close(job->fd);
	free(job);
}

void
job_check_died(pid_t pid, int status)
{
	struct job *job;

	LIST_FOREACH(job, &all_jobs, entry) {
		if (pid == job->pid)
			break;
	}
	if (job == NULL)
		return;
	if (WIFSTOPPED(status)) {
		/* A stopped job would never finish: let it go on. */
		if (WSTOPSIG(status) == SIGTTIN || WSTOPSIG(status) == SIGTTOU)
			return;
		killpg(job->pid, SIGCONT);
		return;
	}
	log_debug("job died %p: %s, pid %ld", job, job->cmd, (long)job->pid);
	job->status = status;
	job->pid = -1; /* reaped: its number may belong to someone else now */
	if (job->state == JOB_CLOSED) {
		if (job->completecb != NULL)
			job->completecb(job);
		job_free(job);
	} else
		job->state = JOB_DEAD;
}

void *
job_get_data(struct job *job)
{
	return job->data;
}

struct bufferevent *
job_get_event(struct job *job)
{
	return job->event;
}

void
job_kill_all(void)
{
	struct job *job;

	LIST_FOREACH(job, &all_jobs, entry) {
		if (job->pid != -1)
			kill(job->pid, SIGTERM);
	}
}

int
job_still_running(void)
{
	struct job *job;

	LIST_FOREACH(job, &all_jobs, entry) {
		if ((~job->flags & JOB_NOWAIT) && job->state == JOB_RUNNING)
			return 1;
	}
	return 0;
}
