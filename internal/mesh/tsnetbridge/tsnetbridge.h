/*
 * tsnetbridge: a small C interface to an embedded mesh node (tailscale.com/tsnet),
 * built from Go as a static archive and linked into the program.
 *
 * Handles. Nodes, listeners and cancellable calls are named by positive integer
 * handles; 0 is never a handle and no handle is used twice. A handle stays
 * valid until its close or free call; other calls with it fail cleanly
 * afterwards (-1, "tsnetbridge: unknown handle"), while a second close or free
 * does nothing and returns 0.
 *
 * Results. Calls return 0 (or a new handle) on success and -1 on failure. After
 * a failure, qz_tsnet_errmsg on the same thread gives the message of that
 * failure, like errno. Messages name their component ("tsnet: ...",
 * "tsnetbridge: ...").
 *
 * Buffers. Every buffer is owned by the caller: the bridge only reads the
 * strings it is given (during the call) and writes into the buffers it is given
 * (NUL-terminated, never more than the stated size). Nothing is allocated for
 * the caller to free.
 *
 * Threads. Every call may be made from any thread. The blocking calls (up,
 * accept, whois, logout, close) must not run on a thread that has to stay
 * responsive; a blocking call ends at its deadline, when its call handle is
 * cancelled, or when its node (or listener) is closed, whichever comes first.
 *
 * Connections. An accepted mesh connection is handed over as a stream socket
 * (qz_tsnet_sock) that the caller owns and closes. The bridge copies bytes
 * both ways and passes half-closes through: shutting down the sending side of
 * the caller's socket half-closes the mesh connection, and a half-close by the
 * mesh peer shows as end of stream on the caller's socket. The bridge never
 * raises SIGPIPE; the caller should write with MSG_NOSIGNAL or ignore SIGPIPE,
 * as for any socket.
 *
 * On Linux the socket is one end of a socketpair(AF_UNIX, SOCK_STREAM,
 * close-on-exec). Closing it closes the mesh connection.
 *
 * On Windows there is no socketpair: the socket is a SOCKET connected over
 * loopback TCP (overlapped, so it can join an I/O completion port; not
 * inherited by child processes; TCP_NODELAY). For each connection the bridge
 * listens on an ephemeral port of 127.0.0.1 only until the hand-over ends,
 * connects the caller's socket to it and sends a fresh 32-byte random secret
 * from that socket first; it takes only the connection that sends that
 * secret and closes any other connection to the port unread. So no other
 * process on the computer can take the place of the caller's socket: a
 * stranger does not know the secret, and the caller's socket is connected
 * before it is handed over. Over TCP a closed socket looks like a half-closed
 * one, so after the caller closes its socket the mesh connection ends when
 * the mesh peer closes it or the peer's next bytes find the socket gone.
 */
#ifndef QZ_TSNETBRIDGE_H
#define QZ_TSNETBRIDGE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The caller's end of an accepted connection: a descriptor on Linux, a
 * Winsock SOCKET (an unsigned pointer-sized integer) on Windows. */
#ifdef _WIN32
typedef unsigned long long qz_tsnet_sock;
#else
typedef int qz_tsnet_sock;
#endif

/* Copies the message of this thread's last failed call into buf (at most
 * buflen bytes, NUL included) and forgets it. Returns the full length of the
 * message (without NUL), 0 when there is none. */
int qz_tsnet_errmsg(char* buf, size_t buflen);

/* Switches off the mesh library's upload of its own logs, process-wide. Call
 * before the first node is created. */
void qz_tsnet_set_log_upload_off(void);

/* Creates a node without starting it: state in dir (created 0700 if missing;
 * the login state itself is kept in memory only, so the node must be
 * ephemeral), the given host name, access key (may be empty) and control
 * server URL (empty: the library's default). The node's messages are dropped.
 * Returns the node handle or -1. */
int qz_tsnet_new(const char* dir, const char* hostname, const char* authkey,
                 const char* control_url, int ephemeral);

/* Cancellable calls. A call handle can be passed to the blocking calls below
 * (0 for none); qz_tsnet_call_cancel aborts them at once, from any thread,
 * also before they have begun. They fail with "context canceled", or with
 * "context deadline exceeded" when expired is not 0 (for a caller whose own
 * deadline has passed). Free every call handle once with qz_tsnet_call_free. */
int qz_tsnet_call_new(void);
int qz_tsnet_call_cancel(int call, int expired);
int qz_tsnet_call_free(int call);

/* Starts the node and waits until it is logged in and running. timeout_ms <= 0
 * means no deadline of its own. */
int qz_tsnet_up(int node, int call, int timeout_ms);

/* Writes the node's own mesh addresses as text (empty when unknown) into ip4
 * and ip6; 64 bytes each are always enough. */
int qz_tsnet_ips(int node, char* ip4, size_t ip4len, char* ip6, size_t ip6len);

/* Starts the node when needed and makes sure its local client is available. */
int qz_tsnet_local_client(int node);

/* Listens on TCP port of the node's mesh addresses only (not on the
 * computer's own interfaces). Returns the listener handle or -1. */
int qz_tsnet_listen(int node, int port);

/* Waits until a connection arrives or the listener (or its node) is closed.
 * On success *sock is the caller's end of the connection (see Connections) and
 * remote holds the peer's mesh address and port ("ip:port", "[ip6]:port");
 * 64 bytes are always enough. */
int qz_tsnet_accept(int listener, qz_tsnet_sock* sock, char* remote, size_t remotelen);

/* Hands the rest of an accepted connection to the bridge: from now on it
 * copies between the mesh connection whose caller's end is sock and the
 * caller's TCP connection car itself, without the caller in between (the
 * bridge duplicates car; the caller closes its own descriptor). The caller
 * must have read nothing from sock beyond what it needed and written all it
 * had; it writes nothing more. The mesh's bytes that the caller has not read
 * go to car first, and what the caller wrote goes to the mesh before car's
 * bytes. Half-closes pass through both ways; once one direction has ended,
 * the other ends grace_ms after that or after its own last byte, whichever
 * is later, or at its own end. When both have ended, the bridge writes 16
 * bytes into sock, two little-endian 64-bit counts (bytes written to car,
 * bytes from car written to the mesh), and closes its end. Closing sock
 * before that ends both connections at once. Fails (-1, nothing changed,
 * the caller copies as before) for a socket that is no accepted connection,
 * a connection joined before, one whose mesh peer has already ended its
 * sending, and on Windows. */
int qz_tsnet_join(qz_tsnet_sock sock, int car, int grace_ms);

/* Where the caller cannot hand over its own socket (Windows: a socket belongs
 * to the caller's completion port), the bridge dials the car for it and joins
 * that connection as qz_tsnet_join does. The caller has checked the target;
 * it has read from sock the connection's first line up to and including its
 * LF and nothing more, and written nothing. The bridge connects to target
 * ("a.b.c.d:port") from local (an IPv4 address; empty: any) within
 * timeout_ms (<= 0: no limit of its own); cancelling call aborts the dial.
 * Blocks for the dial: run it off any thread that must stay responsive.
 * Returns 0 when joined: answer (text) goes to the mesh first, then car's
 * bytes; the mesh's bytes after the first line go to the car; the ends, the
 * counts written into sock and closing sock are as for qz_tsnet_join. Fails
 * (-1) with *dial_err set to the system's error number (errno; on Windows the
 * Winsock code) when the dial failed as the caller's own connect would have:
 * nothing changed, the caller answers as for its own failed dial (timeout_ms
 * passing gives ETIMEDOUT / WSAETIMEDOUT, the call cancelled ECANCELED /
 * ERROR_OPERATION_ABORTED). Fails with *dial_err 0 when it cannot join: the
 * caller dials and copies itself. */
int qz_tsnet_join_dial(qz_tsnet_sock sock, int call, int timeout_ms, const char* local,
                       const char* target, const char* answer, int grace_ms, int* dial_err);

/* Whether a tunnel joined by qz_tsnet_join or qz_tsnet_join_dial holds no
 * bytes on their way through it (1: both directions wait for their sources
 * and none has ended, so that closing sock loses nothing in flight), or does
 * (0). Fails (-1) for a socket that is no joined connection. */
int qz_tsnet_joined_idle(qz_tsnet_sock sock);

/* Closes the listener: a waiting accept fails. Safe twice. */
int qz_tsnet_listener_close(int listener);

/* Looks up the peer node behind remote ("ip:port") and writes its tags into
 * tags, one per line, each line ended by '\n' (empty: no tags). An answer
 * without a node record is a failure, and so is a buffer too small. */
int qz_tsnet_whois_tags(int node, int call, int timeout_ms, const char* remote, char* tags,
                        size_t tagslen);

/* Ends the node's login at the control server. A node that never started has
 * nothing to log out (0). Safe twice. */
int qz_tsnet_logout(int node, int call, int timeout_ms);

/* Stops the node, its listeners and connections, aborts its blocking calls and
 * frees the handle; takes a few seconds at most. Safe twice and on a node
 * that never started. */
int qz_tsnet_close(int node);

#ifdef __cplusplus
}
#endif

#endif /* QZ_TSNETBRIDGE_H */
