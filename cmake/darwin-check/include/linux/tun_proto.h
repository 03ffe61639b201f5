#error "<linux/tun_proto.h> is Linux-only: the macOS build has no such header; use the platform layer (utils/platform.h or a *_linux.cpp file)"
