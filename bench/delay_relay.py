#!/usr/bin/env python3
"""A loopback relay that delays every chunk it forwards by a fixed time, each way, as a link with
that one-way latency would: chunks overlap in flight and keep their order.

    delay_relay.py LISTEN_PORT UPSTREAM_PORT [DELAY_MS]    (127.0.0.1 only; default 10 ms)

Prints "ready" on standard output once it accepts connections.
"""
import asyncio
import sys


async def pump(reader, writer, delay):
    loop = asyncio.get_running_loop()
    due = 0.0
    try:
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            due = max(due, loop.time() + delay)  # never before an earlier chunk
            loop.call_at(due, writer.write, chunk)
    except ConnectionError:
        pass
    await asyncio.sleep(max(0.0, due - loop.time()))
    try:
        writer.close()
    except ConnectionError:
        pass


async def main():
    listen_port, upstream_port = int(sys.argv[1]), int(sys.argv[2])
    delay = (float(sys.argv[3]) if len(sys.argv) > 3 else 10.0) / 1000.0

    async def serve(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, up_writer, delay), pump(up_reader, client_writer, delay))

    server = await asyncio.start_server(serve, "127.0.0.1", listen_port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
