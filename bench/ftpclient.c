/* A small FTP client for the benchmark, written so that it is never the
 * slowest party of a loopback transfer: large buffers, sendfile(2) for plain
 * uploads, downloads read into large buffers, TLS (AUTH TLS, PBSZ 0, PROT P)
 * with the control connection's session resumed on every data connection.
 *
 * Built by bench/run.sh:  cc -O2 -pthread -o ftpclient ftpclient.c -lssl -lcrypto
 *
 * Usage: ftpclient [options] COMMAND ARGS...
 *   -p PORT      control port (required for every command but ceiling)
 *   -a ADDR      server address (default 127.0.0.1)
 *   -u USER -w PASS   account (default anonymous / bench@example.com)
 *   -t           TLS on control and data connections
 * Commands (each prints one line of JSON on stdout):
 *   get REMOTE [EXPECTED_BYTES]            one download
 *   put REMOTE LOCALFILE                   one upload of LOCALFILE
 *   many SESSIONS COUNT REMOTE_FMT         COUNT downloads of REMOTE_FMT % i
 *                                          spread over SESSIONS sessions
 *   list REMOTE ROUNDS MIN_LINES           LIST, the fastest of ROUNDS
 *   scale SESSIONS ROUNDS GET_FMT LOCAL_FMT PUT_FMT UPDIR
 *          SESSIONS sessions log in, 4 at a time (source addresses 127.0.0.1-10), print
 *          "ready" and wait for a line on stdin; then each session downloads
 *          ROUNDS files GET_FMT % k (checked against LOCAL_FMT % k by SHA-256)
 *          and uploads one (LOCAL_FMT % k to PUT_FMT % session, checked in
 *          UPDIR), and all sessions end together
 *   ceiling CERTPEM BYTES                  the client's own ceiling: an
 *          in-process sender (TLS with CERTPEM's key and certificate, then
 *          plain) to the same read loop the downloads use
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define BUFSZ (4u << 20)
#define IO_TIMEOUT_S 120

static const char *g_addr = "127.0.0.1";
static int g_port;
static const char *g_user = "anonymous";
static const char *g_pass = "bench@example.com";
static int g_tls;
static SSL_CTX *g_ctx;

static void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "ftpclient: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    ERR_print_errors_fp(stderr);
    exit(1);
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* One connection: a socket, with TLS on it once secured. */
struct conn {
    int fd;
    SSL *ssl;
    char rbuf[8192];
    size_t rlen;
};

struct session {
    struct conn ctl;
    SSL_SESSION *tls_session; /* the control connection's, resumed on data */
    char reply[8192];
    int resumed; /* data connections that resumed the session */
    int data_conns;
};

static void set_timeouts(int fd)
{
    struct timeval tv = {IO_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

static int tcp_connect(const char *addr, int port, const char *source)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket: %s", strerror(errno));
    if (source) {
        struct sockaddr_in src = {.sin_family = AF_INET};
        inet_pton(AF_INET, source, &src.sin_addr);
        if (bind(fd, (struct sockaddr *)&src, sizeof src) < 0) die("bind %s: %s", source, strerror(errno));
    }
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons(port)};
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) die("bad address %s", addr);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0) die("connect %s:%d: %s", addr, port, strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeouts(fd);
    return fd;
}

static ssize_t conn_read(struct conn *c, void *buf, size_t len)
{
    if (c->ssl) {
        size_t got = 0;
        int r = SSL_read_ex(c->ssl, buf, len, &got);
        if (r > 0) return (ssize_t)got;
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        /* A peer that closes without close_notify ends the stream too. */
        if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
        if (e == SSL_ERROR_SSL) {
            unsigned long code = ERR_peek_error();
            if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                return 0;
            }
        }
        return -1;
    }
    ssize_t n;
    do n = recv(c->fd, buf, len, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

static void conn_write(struct conn *c, const void *buf, size_t len)
{
    const char *p = buf;
    while (len > 0) {
        if (c->ssl) {
            size_t put = 0;
            if (SSL_write_ex(c->ssl, p, len, &put) <= 0) die("SSL_write failed");
            p += put;
            len -= put;
        } else {
            ssize_t n = send(c->fd, p, len, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                die("send: %s", strerror(errno));
            }
            p += n;
            len -= (size_t)n;
        }
    }
}

/* Reads one (possibly multi-line) reply; returns its code. */
static int read_reply(struct session *s)
{
    struct conn *c = &s->ctl;
    size_t used = 0;
    int code = 0;
    for (int lines = 0; lines < 10000; lines++) {
        char *nl;
        while (!(nl = memchr(c->rbuf, '\n', c->rlen))) {
            if (c->rlen == sizeof c->rbuf) die("reply line too long");
            ssize_t n = conn_read(c, c->rbuf + c->rlen, sizeof c->rbuf - c->rlen);
            if (n <= 0) die("control connection closed (%s)", n < 0 ? strerror(errno) : "eof");
            c->rlen += (size_t)n;
        }
        size_t linelen = (size_t)(nl - c->rbuf) + 1;
        if (used + linelen < sizeof s->reply) {
            memcpy(s->reply + used, c->rbuf, linelen);
            used += linelen;
            s->reply[used] = 0;
        }
        int is_last = linelen >= 4 && c->rbuf[0] >= '1' && c->rbuf[0] <= '5' && c->rbuf[3] == ' ';
        if (is_last) code = atoi(c->rbuf);
        memmove(c->rbuf, c->rbuf + linelen, c->rlen - linelen);
        c->rlen -= linelen;
        if (is_last) return code;
    }
    die("endless reply");
    return 0;
}

static int command(struct session *s, const char *fmt, ...)
{
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 2, fmt, ap);
    va_end(ap);
    memcpy(line + n, "\r\n", 2);
    conn_write(&s->ctl, line, (size_t)n + 2);
    return read_reply(s);
}

static void expect(struct session *s, int code, int want, const char *what)
{
    if (code / 100 != want) die("%s: unexpected reply %s", what, s->reply);
}

static SSL_CTX *client_ctx(void)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) die("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    /* Whole records per read from a large buffer: fewer system calls. */
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 1u << 18);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    return ctx;
}

static void secure(struct conn *c, SSL_SESSION *resume)
{
    c->ssl = SSL_new(g_ctx);
    SSL_set_fd(c->ssl, c->fd);
    if (resume) SSL_set_session(c->ssl, resume);
    if (SSL_connect(c->ssl) != 1) die("TLS handshake failed");
}

static void conn_close(struct conn *c)
{
    if (c->ssl) {
        SSL_shutdown(c->ssl); /* our close_notify; the peer's is not awaited */
        SSL_free(c->ssl);
        c->ssl = NULL;
    }
    if (c->fd >= 0) {
        /* A graceful close: our FIN first, then whatever the peer still sent
         * (a TLS 1.3 session ticket on an upload's data connection) is read
         * and dropped. Closing with unread bytes would send a reset instead,
         * and the server could lose the end of an upload to it. */
        shutdown(c->fd, SHUT_WR);
        char sink[4096];
        for (int i = 0; i < 64; i++) {
            struct pollfd p = { .fd = c->fd, .events = POLLIN };
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = read(c->fd, sink, sizeof sink);
            if (n <= 0) break;
        }
        close(c->fd);
    }
    c->fd = -1;
}

static void login(struct session *s, const char *source)
{
    memset(s, 0, sizeof *s);
    s->ctl.fd = tcp_connect(g_addr, g_port, source);
    expect(s, read_reply(s), 2, "greeting");
    if (g_tls) {
        expect(s, command(s, "AUTH TLS"), 2, "AUTH TLS");
        secure(&s->ctl, NULL);
    }
    int code = command(s, "USER %s", g_user);
    if (code / 100 == 3) code = command(s, "PASS %s", g_pass);
    expect(s, code, 2, "login");
    if (g_tls) {
        expect(s, command(s, "PBSZ 0"), 2, "PBSZ");
        expect(s, command(s, "PROT P"), 2, "PROT P");
        /* A TLS 1.3 server sends its tickets after the handshake: they
         * have been read with the replies above. */
        s->tls_session = SSL_get1_session(s->ctl.ssl);
    }
    expect(s, command(s, "TYPE I"), 2, "TYPE I");
}

static void logout(struct session *s)
{
    command(s, "QUIT");
    conn_close(&s->ctl);
    if (s->tls_session) SSL_SESSION_free(s->tls_session);
    s->tls_session = NULL;
}

/* PASV, connect, send the transfer command, secure the data connection.
 * The preliminary reply is read after the handshake, so that a server that
 * answers the handshake before or after its 150 is served the same way. */
static void open_data(struct session *s, struct conn *d, const char *source, const char *fmt, ...)
{
    expect(s, command(s, "PASV"), 2, "PASV");
    char *p = strchr(s->reply, '(');
    unsigned h[6];
    if (!p || sscanf(p + 1, "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6)
        die("cannot read PASV reply %s", s->reply);
    memset(d, 0, sizeof *d);
    d->fd = tcp_connect(g_addr, (int)(h[4] * 256 + h[5]), source);
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 2, fmt, ap);
    va_end(ap);
    memcpy(line + n, "\r\n", 2);
    conn_write(&s->ctl, line, (size_t)n + 2);
    if (g_tls) {
        secure(d, s->tls_session);
        s->data_conns++;
        if (SSL_session_reused(d->ssl)) s->resumed++;
    }
    expect(s, read_reply(s), 1, line);
}

/* Reads a data connection to its end; optionally hashes or counts lines. */
static uint64_t drain(struct conn *d, char *buf, EVP_MD_CTX *md, uint64_t *lines)
{
    uint64_t total = 0;
    for (;;) {
        ssize_t n = conn_read(d, buf, BUFSZ);
        if (n == 0) break;
        if (n < 0) die("data read failed: %s", strerror(errno));
        total += (uint64_t)n;
        if (md) EVP_DigestUpdate(md, buf, (size_t)n);
        if (lines)
            for (char *p = buf, *e = buf + n; (p = memchr(p, '\n', (size_t)(e - p))); p++) ++*lines;
    }
    return total;
}

static uint64_t retrieve(struct session *s, const char *path, char *buf, EVP_MD_CTX *md, const char *source)
{
    struct conn d;
    open_data(s, &d, source, "RETR %s", path);
    uint64_t n = drain(&d, buf, md, NULL);
    conn_close(&d);
    expect(s, read_reply(s), 2, "RETR end");
    return n;
}

static void store(struct session *s, const char *path, const char *local, const char *source)
{
    int fd = open(local, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open %s: %s", local, strerror(errno));
    struct stat st;
    fstat(fd, &st);
    struct conn d;
    open_data(s, &d, source, "STOR %s", path);
    if (d.ssl) {
        /* Records straight from the page cache, 1 MiB per write. */
        char *map = st.st_size ? mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0) : NULL;
        if (map == MAP_FAILED) die("mmap %s: %s", local, strerror(errno));
        for (off_t off = 0; off < st.st_size;) {
            size_t len = (size_t)(st.st_size - off) < (1u << 20) ? (size_t)(st.st_size - off) : (1u << 20);
            conn_write(&d, map + off, len);
            off += (off_t)len;
        }
        if (map) munmap(map, (size_t)st.st_size);
    } else {
        off_t off = 0;
        while (off < st.st_size) {
            ssize_t n = sendfile(d.fd, fd, &off, (size_t)(st.st_size - off));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) die("sendfile: %s", n < 0 ? strerror(errno) : "nothing sent");
        }
    }
    close(fd);
    conn_close(&d);
    expect(s, read_reply(s), 2, "STOR end");
}

static void print_tls(struct session *s)
{
    if (!g_tls) return;
    printf(", \"tls\": \"%s %s\", \"resumed\": %d, \"data_connections\": %d", SSL_get_version(s->ctl.ssl),
           SSL_get_cipher_name(s->ctl.ssl), s->resumed, s->data_conns);
}

static int cmd_get(int argc, char **argv)
{
    if (argc < 1) die("get REMOTE [EXPECTED_BYTES]");
    char *buf = malloc(BUFSZ);
    struct session s;
    login(&s, NULL);
    double t0 = now();
    uint64_t n = retrieve(&s, argv[0], buf, NULL, NULL);
    double dt = now() - t0;
    if (argc > 1 && n != strtoull(argv[1], NULL, 10)) die("got %llu bytes, expected %s", (unsigned long long)n, argv[1]);
    printf("{\"bytes\": %llu, \"seconds\": %.6f, \"mib_s\": %.1f", (unsigned long long)n, dt, n / 1048576.0 / dt);
    print_tls(&s);
    printf("}\n");
    logout(&s);
    free(buf);
    return 0;
}

static int cmd_put(int argc, char **argv)
{
    if (argc < 2) die("put REMOTE LOCALFILE");
    struct stat st;
    if (stat(argv[1], &st) < 0) die("stat %s: %s", argv[1], strerror(errno));
    struct session s;
    login(&s, NULL);
    double t0 = now();
    store(&s, argv[0], argv[1], NULL);
    double dt = now() - t0;
    printf("{\"bytes\": %lld, \"seconds\": %.6f, \"mib_s\": %.1f", (long long)st.st_size, dt,
           st.st_size / 1048576.0 / dt);
    print_tls(&s);
    printf("}\n");
    logout(&s);
    return 0;
}

struct many_job {
    pthread_t thread;
    struct session s;
    int index, sessions, count;
    const char *fmt;
    uint64_t bytes;
    pthread_barrier_t *start;
};

static void *many_worker(void *arg)
{
    struct many_job *j = arg;
    char *buf = malloc(BUFSZ);
    char path[1024];
    pthread_barrier_wait(j->start);
    for (int k = j->index; k < j->count; k += j->sessions) {
        snprintf(path, sizeof path, j->fmt, k);
        j->bytes += retrieve(&j->s, path, buf, NULL, NULL);
    }
    free(buf);
    return NULL;
}

static int cmd_many(int argc, char **argv)
{
    if (argc < 3) die("many SESSIONS COUNT REMOTE_FMT");
    int sessions = atoi(argv[0]), count = atoi(argv[1]);
    if (sessions < 1 || sessions > 1000 || count < 1) die("bad SESSIONS or COUNT");
    struct many_job *jobs = calloc((size_t)sessions, sizeof *jobs);
    pthread_barrier_t start;
    pthread_barrier_init(&start, NULL, (unsigned)sessions + 1);
    for (int i = 0; i < sessions; i++) {
        jobs[i] = (struct many_job){.index = i, .sessions = sessions, .count = count, .fmt = argv[2], .start = &start};
        login(&jobs[i].s, NULL);
        pthread_create(&jobs[i].thread, NULL, many_worker, &jobs[i]);
    }
    pthread_barrier_wait(&start);
    double t0 = now();
    uint64_t total = 0;
    int resumed = 0, data = 0;
    for (int i = 0; i < sessions; i++) {
        pthread_join(jobs[i].thread, NULL);
        total += jobs[i].bytes;
        resumed += jobs[i].s.resumed;
        data += jobs[i].s.data_conns;
    }
    double dt = now() - t0;
    printf("{\"files\": %d, \"bytes\": %llu, \"seconds\": %.6f, \"files_s\": %.1f, \"mib_s\": %.1f", count,
           (unsigned long long)total, dt, count / dt, total / 1048576.0 / dt);
    if (g_tls) printf(", \"resumed\": %d, \"data_connections\": %d", resumed, data);
    printf("}\n");
    for (int i = 0; i < sessions; i++) logout(&jobs[i].s);
    free(jobs);
    return 0;
}

static int cmd_list(int argc, char **argv)
{
    if (argc < 3) die("list REMOTE ROUNDS MIN_LINES");
    int rounds = atoi(argv[1]);
    uint64_t min_lines = strtoull(argv[2], NULL, 10);
    char *buf = malloc(BUFSZ);
    struct session s;
    login(&s, NULL);
    expect(&s, command(&s, "TYPE A"), 2, "TYPE A");
    double best = 1e9;
    uint64_t bytes = 0, lines = 0;
    printf("{\"rounds_ms\": [");
    for (int r = 0; r < rounds && r < 100; r++) {
        double t0 = now();
        struct conn d;
        lines = 0;
        open_data(&s, &d, NULL, "LIST %s", argv[0]);
        bytes = drain(&d, buf, NULL, &lines);
        conn_close(&d);
        expect(&s, read_reply(&s), 2, "LIST end");
        double dt = now() - t0;
        if (lines < min_lines) die("LIST gave %llu lines", (unsigned long long)lines);
        if (dt < best) best = dt;
        printf("%s%.3f", r ? ", " : "", dt * 1000);
    }
    printf("], \"ms\": %.3f, \"bytes\": %llu, \"lines\": %llu", best * 1000, (unsigned long long)bytes,
           (unsigned long long)lines);
    print_tls(&s);
    printf("}\n");
    logout(&s);
    free(buf);
    return 0;
}

/* --- scale: many sessions at once, every file checked ------------------ */

static int sha256_file(const char *path, unsigned char out[32])
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), NULL);
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) EVP_DigestUpdate(md, buf, (size_t)n);
    close(fd);
    EVP_DigestFinal_ex(md, out, NULL);
    EVP_MD_CTX_free(md);
    return n < 0 ? -1 : 0;
}

struct scale_job {
    pthread_t thread;
    struct session s;
    int index, rounds;
    char source[32];
    char **argv; /* GET_FMT LOCAL_FMT PUT_FMT UPDIR */
    unsigned char (*sums)[32];
    int nsums;
    pthread_barrier_t *start, *done;
    uint64_t bytes;
    int failures;
};

#define LOGINS_IN_FLIGHT 4
static sem_t g_logins;

static void *scale_worker(void *arg)
{
    struct scale_job *j = arg;
    char *buf = malloc(BUFSZ);
    char path[1024], local[1024];
    /* A few logins in flight at a time: a server that listens with a short
     * backlog would otherwise drop connections that the client already
     * counts as established, and the run would measure that instead. */
    sem_wait(&g_logins);
    login(&j->s, j->source);
    sem_post(&g_logins);
    pthread_barrier_wait(j->start); /* every session logged in */
    pthread_barrier_wait(j->start); /* go */
    for (int r = 0; r < j->rounds; r++) {
        int k = (j->index + r) % j->nsums;
        snprintf(path, sizeof path, j->argv[0], k);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), NULL);
        j->bytes += retrieve(&j->s, path, buf, md, j->source);
        unsigned char sum[32];
        EVP_DigestFinal_ex(md, sum, NULL);
        EVP_MD_CTX_free(md);
        if (memcmp(sum, j->sums[k], 32) != 0) j->failures++;
    }
    int k = j->index % j->nsums;
    snprintf(local, sizeof local, j->argv[1], k);
    snprintf(path, sizeof path, j->argv[2], j->index);
    store(&j->s, path, local, j->source);
    struct stat st;
    if (stat(local, &st) == 0) j->bytes += (uint64_t)st.st_size;
    pthread_barrier_wait(j->done);
    free(buf);
    return NULL;
}

static int cmd_scale(int argc, char **argv)
{
    if (argc < 6) die("scale SESSIONS ROUNDS GET_FMT LOCAL_FMT PUT_FMT UPDIR");
    int sessions = atoi(argv[0]), rounds = atoi(argv[1]);
    if (sessions < 1 || sessions > 2000 || rounds < 0 || rounds > 1000) die("bad SESSIONS or ROUNDS");
    /* The checksums of the local copies of the files served. */
    int nsums = 0;
    unsigned char(*sums)[32] = calloc(1000, 32);
    for (; nsums < 1000; nsums++) {
        char local[1024];
        snprintf(local, sizeof local, argv[3], nsums);
        if (sha256_file(local, sums[nsums]) < 0) break;
    }
    if (nsums == 0) die("no local files like %s", argv[3]);
    struct scale_job *jobs = calloc((size_t)sessions, sizeof *jobs);
    pthread_barrier_t start, done;
    pthread_barrier_init(&start, NULL, (unsigned)sessions + 1);
    pthread_barrier_init(&done, NULL, (unsigned)sessions + 1);
    sem_init(&g_logins, 0, LOGINS_IN_FLIGHT);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256u << 10);
    double tl = now();
    for (int i = 0; i < sessions; i++) {
        struct scale_job *j = &jobs[i];
        *j = (struct scale_job){.index = i, .rounds = rounds, .argv = argv + 2, .sums = sums, .nsums = nsums,
                                .start = &start, .done = &done};
        snprintf(j->source, sizeof j->source, "127.0.0.%d", 1 + i % 10);
        if (pthread_create(&j->thread, &attr, scale_worker, j) != 0) die("pthread_create");
    }
    pthread_barrier_wait(&start);
    double login_s = now() - tl;
    printf("ready\n");
    fflush(stdout);
    char line[64];
    if (!fgets(line, sizeof line, stdin)) die("no go on stdin");
    double t0 = now();
    pthread_barrier_wait(&start);
    pthread_barrier_wait(&done);
    double dt = now() - t0;
    uint64_t total = 0;
    int failures = 0;
    for (int i = 0; i < sessions; i++) {
        pthread_join(jobs[i].thread, NULL);
        total += jobs[i].bytes;
        failures += jobs[i].failures;
    }
    /* The uploads, checked where the server wrote them. */
    int bad_uploads = 0;
    for (int i = 0; i < sessions; i++) {
        char remote[1024], local[2100];
        unsigned char sum[32];
        snprintf(remote, sizeof remote, argv[4], i);
        const char *base = strrchr(remote, '/');
        snprintf(local, sizeof local, "%s/%s", argv[5], base ? base + 1 : remote);
        if (sha256_file(local, sum) < 0 || memcmp(sum, sums[i % nsums], 32) != 0) bad_uploads++;
        unlink(local);
    }
    for (int i = 0; i < sessions; i++) logout(&jobs[i].s);
    printf("{\"sessions\": %d, \"bytes\": %llu, \"seconds\": %.6f, \"mib_s\": %.1f, \"login_seconds\": %.3f, "
           "\"bad_downloads\": %d, \"bad_uploads\": %d}\n",
           sessions, (unsigned long long)total, dt, total / 1048576.0 / dt, login_s, failures, bad_uploads);
    free(jobs);
    free(sums);
    return failures || bad_uploads ? 2 : 0;
}

/* --- the client's own ceiling ------------------------------------------- */

struct sender {
    int listener;
    const char *pem;
    uint64_t bytes;
    int tls;
};

static void *sender_main(void *arg)
{
    struct sender *sd = arg;
    int fd = accept(sd->listener, NULL, NULL);
    if (fd < 0) die("accept: %s", strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char *block = malloc(1u << 20);
    memset(block, 'x', 1u << 20);
    struct conn c = {.fd = fd};
    if (sd->tls) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        /* The suite a fast server picks on this CPU (AES-128-GCM first, in
         * the sender's order), so the ceiling is one for the same cipher. */
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
        SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        if (SSL_CTX_use_certificate_chain_file(ctx, sd->pem) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, sd->pem, SSL_FILETYPE_PEM) != 1)
            die("cannot load %s", sd->pem);
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1) die("ceiling: TLS accept failed");
        SSL_CTX_free(ctx);
    }
    for (uint64_t left = sd->bytes; left > 0;) {
        size_t len = left < (1u << 20) ? (size_t)left : (1u << 20);
        conn_write(&c, block, len);
        left -= len;
    }
    conn_close(&c);
    free(block);
    return NULL;
}

static double ceiling_run(const char *pem, uint64_t bytes, int tls, char *buf, char *cipher, size_t cipherlen)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {.sin_family = AF_INET};
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (bind(l, (struct sockaddr *)&sa, sizeof sa) < 0 || listen(l, 1) < 0 ||
        getsockname(l, (struct sockaddr *)&sa, &len) < 0)
        die("ceiling listener: %s", strerror(errno));
    struct sender sd = {.listener = l, .pem = pem, .bytes = bytes, .tls = tls};
    pthread_t t;
    pthread_create(&t, NULL, sender_main, &sd);
    struct conn d = {.fd = tcp_connect("127.0.0.1", ntohs(sa.sin_port), NULL)};
    if (tls) {
        secure(&d, NULL);
        snprintf(cipher, cipherlen, "%s %s", SSL_get_version(d.ssl), SSL_get_cipher_name(d.ssl));
    }
    double t0 = now();
    uint64_t n = drain(&d, buf, NULL, NULL);
    double dt = now() - t0;
    conn_close(&d);
    pthread_join(t, NULL);
    close(l);
    if (n != bytes) die("ceiling: got %llu bytes", (unsigned long long)n);
    return bytes / 1048576.0 / dt;
}

static int cmd_ceiling(int argc, char **argv)
{
    if (argc < 2) die("ceiling CERTPEM BYTES");
    uint64_t bytes = strtoull(argv[1], NULL, 10);
    char *buf = malloc(BUFSZ);
    char cipher[128] = "";
    double tls = ceiling_run(argv[0], bytes, 1, buf, cipher, sizeof cipher);
    double plain = ceiling_run(argv[0], bytes, 0, buf, cipher + strlen(cipher), 0);
    printf("{\"tls_mib_s\": %.1f, \"plain_mib_s\": %.1f, \"tls\": \"%s\"}\n", tls, plain, cipher);
    free(buf);
    return 0;
}

int main(int argc, char **argv)
{
    int opt;
    while ((opt = getopt(argc, argv, "+a:p:u:w:t")) != -1) {
        switch (opt) {
        case 'a': g_addr = optarg; break;
        case 'p': g_port = atoi(optarg); break;
        case 'u': g_user = optarg; break;
        case 'w': g_pass = optarg; break;
        case 't': g_tls = 1; break;
        default: die("unknown option");
        }
    }
    if (optind >= argc) die("no command");
    g_ctx = client_ctx();
    const char *cmd = argv[optind];
    argc -= optind + 1;
    argv += optind + 1;
    if (strcmp(cmd, "ceiling") == 0) return cmd_ceiling(argc, argv);
    if (g_port <= 0) die("-p PORT is required");
    if (strcmp(cmd, "get") == 0) return cmd_get(argc, argv);
    if (strcmp(cmd, "put") == 0) return cmd_put(argc, argv);
    if (strcmp(cmd, "many") == 0) return cmd_many(argc, argv);
    if (strcmp(cmd, "list") == 0) return cmd_list(argc, argv);
    if (strcmp(cmd, "scale") == 0) return cmd_scale(argc, argv);
    die("unknown command %s", cmd);
    return 1;
}
