/* Put in front of every file of the darwin check: the files the macOS build
 * compiles (common files and *_darwin.cpp), built on Linux, never linked.
 *
 * The Linux-only declarations of the common system headers are poisoned
 * here, after those headers, so a common file that uses one fails to compile
 * as it would on macOS; include/ beside this file shadows the Linux-only
 * headers (<sys/epoll.h>, <sys/eventfd.h>, <linux/...>) with #error. The
 * portable forms live in utils/platform.h (Linux and macOS files behind it).
 */
#ifndef VELMO_DARWIN_CHECK_H
#define VELMO_DARWIN_CHECK_H

#ifndef VELMO_DARWIN_CHECK
#define VELMO_DARWIN_CHECK 1
#endif

/* Every header that declares a name poisoned below, so that none of them is
 * read after the poison (their guards keep later includes empty). */
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* A macro is undefined before it is poisoned; #undef of any other name is
 * harmless. */

/* Batch datagram calls, flags given at creation, Linux-only send flags. */
#undef recvmmsg
#undef sendmmsg
#undef mmsghdr
#undef accept4
#undef SOCK_NONBLOCK
#undef SOCK_CLOEXEC
#undef MSG_NOSIGNAL
#undef MSG_MORE
#undef MSG_CONFIRM
#undef MSG_WAITFORONE
#undef MSG_CMSG_CLOEXEC
#undef MSG_ZEROCOPY
#undef MSG_FASTOPEN
#undef MSG_ERRQUEUE
#undef MSG_BATCH
#undef MSG_PROXY
#undef MSG_TRYHARD
#undef MSG_RST
#undef MSG_FIN
#undef MSG_SYN
#pragma GCC poison recvmmsg sendmmsg mmsghdr accept4 SOCK_NONBLOCK SOCK_CLOEXEC MSG_NOSIGNAL MSG_MORE MSG_CONFIRM
#pragma GCC poison MSG_WAITFORONE MSG_CMSG_CLOEXEC MSG_ZEROCOPY MSG_FASTOPEN MSG_ERRQUEUE MSG_BATCH MSG_PROXY
#pragma GCC poison MSG_TRYHARD MSG_RST MSG_FIN MSG_SYN

/* Socket levels, options and families macOS does not have. */
#undef SOL_IP
#undef SOL_TCP
#undef SOL_UDP
#undef SO_BINDTODEVICE
#undef SO_MARK
#undef SO_PEERCRED
#undef SO_PASSCRED
#undef SO_PEERSEC
#undef SO_PRIORITY
#undef SO_RCVBUFFORCE
#undef SO_SNDBUFFORCE
#undef SO_BUSY_POLL
#undef SO_INCOMING_CPU
#undef SO_ZEROCOPY
#undef SO_DOMAIN
#undef SO_PROTOCOL
#undef SO_ATTACH_FILTER
#undef SO_LOCK_FILTER
#undef SO_TXTIME
#undef AF_NETLINK
#undef PF_NETLINK
#undef AF_PACKET
#undef PF_PACKET
#undef SOCK_PACKET
#undef ucred
#pragma GCC poison SOL_IP SOL_TCP SOL_UDP SO_BINDTODEVICE SO_MARK SO_PEERCRED SO_PASSCRED SO_PEERSEC SO_PRIORITY
#pragma GCC poison SO_RCVBUFFORCE SO_SNDBUFFORCE SO_BUSY_POLL SO_INCOMING_CPU SO_ZEROCOPY SO_DOMAIN SO_PROTOCOL
#pragma GCC poison SO_ATTACH_FILTER SO_LOCK_FILTER SO_TXTIME AF_NETLINK PF_NETLINK AF_PACKET PF_PACKET SOCK_PACKET
#pragma GCC poison ucred

/* IP, TCP and UDP options of Linux alone, segmentation and receive offload among them. */
#undef IP_MTU_DISCOVER
#undef IP_PMTUDISC_DONT
#undef IP_PMTUDISC_WANT
#undef IP_PMTUDISC_DO
#undef IP_PMTUDISC_PROBE
#undef IP_MTU
#undef IP_RECVERR
#undef IP_FREEBIND
#undef IP_TRANSPARENT
#undef IP_NODEFRAG
#undef IP_BIND_ADDRESS_NO_PORT
#undef TCP_USER_TIMEOUT
#undef TCP_CORK
#undef TCP_QUICKACK
#undef TCP_DEFER_ACCEPT
#undef TCP_CONGESTION
#undef TCP_INFO
#undef TCP_SYNCNT
#undef TCP_LINGER2
#undef TCP_WINDOW_CLAMP
#undef TCP_REPAIR
#undef TCP_ULP
#undef UDP_SEGMENT
#undef UDP_GRO
#undef UDP_CORK
#undef UDP_ENCAP
#pragma GCC poison IP_MTU_DISCOVER IP_PMTUDISC_DONT IP_PMTUDISC_WANT IP_PMTUDISC_DO IP_PMTUDISC_PROBE IP_MTU
#pragma GCC poison IP_RECVERR IP_FREEBIND IP_TRANSPARENT IP_NODEFRAG IP_BIND_ADDRESS_NO_PORT TCP_USER_TIMEOUT TCP_CORK
#pragma GCC poison TCP_QUICKACK TCP_DEFER_ACCEPT TCP_CONGESTION TCP_INFO TCP_SYNCNT TCP_LINGER2 TCP_WINDOW_CLAMP
#pragma GCC poison TCP_REPAIR TCP_ULP UDP_SEGMENT UDP_GRO UDP_CORK UDP_ENCAP

/* Descriptor, file and memory calls of Linux alone. */
#undef pipe2
#undef dup3
#undef execvpe
#undef gettid
#undef syncfs
#undef copy_file_range
#undef close_range
#undef get_current_dir_name
#undef getresuid
#undef getresgid
#undef setresuid
#undef setresgid
#undef vmsplice
#undef fallocate
#undef posix_fallocate
#undef sync_file_range
#undef memfd_create
#undef mremap
#undef ppoll
#undef statx
#undef st_atim
#undef st_mtim
#undef st_ctim
#undef O_PATH
#undef O_TMPFILE
#undef O_NOATIME
#undef O_DIRECT
#undef F_SETPIPE_SZ
#undef F_GETPIPE_SZ
#undef F_SETSIG
#undef F_SETLEASE
#undef F_NOTIFY
#undef F_OFD_SETLK
#undef F_OFD_SETLKW
#undef F_OFD_GETLK
#undef AT_EMPTY_PATH
#undef POLLRDHUP
#undef MAP_POPULATE
#undef MAP_HUGETLB
#undef MAP_LOCKED
#undef MADV_DONTDUMP
#undef MADV_DODUMP
#undef MADV_DONTFORK
#undef MADV_WIPEONFORK
#undef MFD_CLOEXEC
#undef MREMAP_MAYMOVE
#pragma GCC poison pipe2 dup3 execvpe gettid syncfs copy_file_range close_range get_current_dir_name getresuid
#pragma GCC poison getresgid setresuid setresgid vmsplice fallocate posix_fallocate sync_file_range memfd_create
#pragma GCC poison mremap ppoll statx st_atim st_mtim st_ctim O_PATH O_TMPFILE O_NOATIME O_DIRECT F_SETPIPE_SZ
#pragma GCC poison F_GETPIPE_SZ F_SETSIG F_SETLEASE F_NOTIFY F_OFD_SETLK F_OFD_SETLKW F_OFD_GETLK AT_EMPTY_PATH
#pragma GCC poison POLLRDHUP MAP_POPULATE MAP_HUGETLB MAP_LOCKED MADV_DONTDUMP MADV_DODUMP MADV_DONTFORK
#pragma GCC poison MADV_WIPEONFORK MFD_CLOEXEC MREMAP_MAYMOVE

/* Byte order, strings, environment, signals, timers and clocks of glibc alone. */
#undef htobe16
#undef htole16
#undef be16toh
#undef le16toh
#undef htobe32
#undef htole32
#undef be32toh
#undef le32toh
#undef htobe64
#undef htole64
#undef be64toh
#undef le64toh
#undef strchrnul
#undef mempcpy
#undef memrchr
#undef rawmemchr
#undef strverscmp
#undef secure_getenv
#undef canonicalize_file_name
#undef qsort_r
#undef clearenv
#undef program_invocation_name
#undef program_invocation_short_name
#undef sigtimedwait
#undef sigwaitinfo
#undef sigqueue
#undef timer_create
#undef timer_settime
#undef timer_gettime
#undef timer_delete
#undef clock_nanosleep
#undef CLOCK_BOOTTIME
#undef CLOCK_MONOTONIC_COARSE
#undef CLOCK_REALTIME_COARSE
#undef CLOCK_TAI
#pragma GCC poison htobe16 htole16 be16toh le16toh htobe32 htole32 be32toh le32toh htobe64 htole64 be64toh le64toh
#pragma GCC poison strchrnul mempcpy memrchr rawmemchr strverscmp secure_getenv canonicalize_file_name qsort_r
#pragma GCC poison clearenv program_invocation_name program_invocation_short_name sigtimedwait sigwaitinfo sigqueue
#pragma GCC poison timer_create timer_settime timer_gettime timer_delete clock_nanosleep CLOCK_BOOTTIME
#pragma GCC poison CLOCK_MONOTONIC_COARSE CLOCK_REALTIME_COARSE CLOCK_TAI

#endif
