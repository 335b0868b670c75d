#!/usr/bin/python3
"""Runs the local test service: `run_service.py --config FILE [options]`.

Once every port listens it writes one JSON line with the ports and URLs to
the ready descriptor (or the ready file, or standard output). It stops on
SIGTERM or SIGINT, and when the parent descriptor reaches its end, so that a
test that dies takes its service with it."""

import argparse
import asyncio
import importlib
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cloud  # noqa: E402
from cloud import server  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--config", required=True, help="JSON configuration (see README.md)")
    p.add_argument("--cert", help="PEM certificate chain for origins that name none")
    p.add_argument("--key", help="PEM private key for origins that name none")
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--ready-fd", type=int, help="descriptor that receives the ready line")
    p.add_argument("--ready-file", help="file that receives the ready line")
    p.add_argument("--parent-fd", type=int,
                   help="descriptor whose end of file (the parent is gone) stops the service")
    return p.parse_args()


def write_ready(args, info: dict) -> None:
    line = (json.dumps(info) + "\n").encode()
    if args.ready_fd is not None:
        os.write(args.ready_fd, line)
        os.close(args.ready_fd)
    elif args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "wb") as f:
            f.write(line)
        os.replace(tmp, args.ready_file)
    else:
        sys.stdout.buffer.write(line)
        sys.stdout.flush()


async def main(args) -> None:
    for name in cloud.AREA_MODULES:
        importlib.import_module("cloud." + name)
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    service = server.Service(config, args.cert, args.key)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.parent_fd is not None:
        def parent_gone():
            try:
                if os.read(args.parent_fd, 64):
                    return
            except OSError:
                pass
            stop.set()
        loop.add_reader(args.parent_fd, parent_gone)

    servers, runner = await server.serve(service, args.control_port,
                                         lambda info: write_ready(args, info))
    await stop.wait()
    await server.stop(servers, runner)


if __name__ == "__main__":
    asyncio.run(main(parse_args()))
