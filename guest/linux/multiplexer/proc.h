// Processes and peers: the event loop of one process and the framed connections it holds.
#ifndef VUZI_PROC_H
#define VUZI_PROC_H

#include "guest/linux/multiplexer/imsg.h"
#include "guest/linux/multiplexer/vuzi.h"

#define PROTOCOL_VERSION 8
#define MSG_VERSION 12

struct vuziproc;
struct vuzipeer;

struct vuziproc *proc_start(const char *);
void proc_loop(struct vuziproc *, int (*)(void));
void proc_exit(struct vuziproc *);
void proc_set_signals(struct vuziproc *, void (*)(int));
void proc_clear_signals(struct vuziproc *, int);
struct vuzipeer *proc_add_peer(struct vuziproc *, int, void (*)(struct imsg *, void *), void *);
void proc_remove_peer(struct vuzipeer *);
void proc_kill_peer(struct vuzipeer *);
void proc_flush_peer(struct vuzipeer *);
void proc_toggle_log(struct vuziproc *);
int proc_send(struct vuzipeer *, int, int, const void *, size_t);
pid_t proc_fork_and_daemon(int *);
uid_t proc_get_peer_uid(struct vuzipeer *);
gid_t proc_get_peer_gid(struct vuzipeer *);
int proc_peer_is_bad(struct vuzipeer *);
void proc_free(struct vuziproc *);

#endif
