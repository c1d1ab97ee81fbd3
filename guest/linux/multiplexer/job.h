// Jobs: shell commands run in the background with their output read through the event loop.
#ifndef VUZI_JOB_H
#define VUZI_JOB_H

#include "guest/linux/multiplexer/vuzi.h"

struct job;
struct environ;
struct session;

typedef void (*job_update_cb)(struct job *);
typedef void (*job_complete_cb)(struct job *);
typedef void (*job_free_cb)(void *);

#define JOB_NOWAIT 0x1
#define JOB_KEEPWRITE 0x2
#define JOB_PTY 0x4
#define JOB_DEFAULTSHELL 0x8

struct job *job_run(const char *, int, char **, struct environ *, struct session *,
    const char *, job_update_cb, job_complete_cb, job_free_cb, void *, int, int, int);
void job_free(struct job *);
void job_check_died(pid_t, int);
void *job_get_data(struct job *);
struct bufferevent *job_get_event(struct job *);
void job_kill_all(void);
int job_still_running(void);

#endif
