# The warm engine host: imports the extraction engine once and then runs its command
# lines, so that no call pays for the interpreter's start and the engine's import.
#
# Standard input is a SOCK_SEQPACKET socket to the server. Each message is one JSON
# object with file descriptors attached; the last descriptor is always the call's
# status channel, a SOCK_SEQPACKET socket, on which a record "pid N" says which
# process runs the call (its process group is N) and a record "exit C" gives the end
# as `python3 -m yt_dlp` would have ended (C is the exit code, or minus the number of
# the signal that ended it).
#
#   {"run": [args]}    fds out, err, status: a child of its own (new session, standard
#                      output and error on out and err) runs the engine's main with args.
#   {"serve": true}    fds sock, status: a child of its own that runs calls one after
#                      the other inside itself; each message on sock is {"run": [args]}
#                      with fds out, err, status. Used for resolutions, which cost a
#                      tenth of a second once the engine is warm.
#
# The host reaps its children, so it alone knows when a child's number is free. It
# sends a pidfd of each child along with "pid N" (opened before the child could be
# reaped), and it reaps a child only after the server has closed the child's status
# channel: until then the number, and with it the child's process group, stays the
# child's, and the server may signal the group. A channel closed while its child runs
# makes the host kill the child's group.
#
# The host itself writes nothing on its own standard output or error.
import gc
import json
import os
import select
import signal
import socket
import sys
import traceback


def run_main(yt_dlp, argv, body=None):
    """Runs the engine's main as `python3 -m yt_dlp ARGV` would and gives its exit code.
    `body`, when given, runs in place of the engine's main and ends the same ways."""
    # The program name in usage and error lines is what `-m yt_dlp` would show.
    sys.argv = [os.path.join(os.path.dirname(yt_dlp.__file__), '__main__.py')] + argv
    try:
        if body is None:
            yt_dlp.main(argv)
        else:
            body()
        code = 0
    except SystemExit as e:
        if e.code is None:
            code = 0
        elif isinstance(e.code, int):
            code = e.code
        else:
            try:
                sys.stderr.write(str(e.code) + '\n')
            except Exception:
                pass
            code = 1
    except KeyboardInterrupt:
        code = 130
    except BaseException:
        try:
            traceback.print_exc()
        except Exception:
            pass
        code = 1
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    return code


class Session:
    """One engine instance kept for calls whose command lines differ in their link
    alone: a resolution then skips what the engine's main does anew on every call
    (option parsing, the extractor table, the trust store), which costs several times
    the resolution of a direct link. Only a call that reads no cookie source, updates
    nothing and downloads nothing is run this way; its output lines and exit code are
    those of the engine's main, and what one call leaves in the instance (cookies set
    by a site, warnings said once, counters) is cleared before the next."""

    def __init__(self, yt_dlp):
        self.yt_dlp = yt_dlp
        self.prefix = None
        self.ydl = None

    def close(self):
        if self.ydl is not None:
            try:
                self.ydl.close()
            except Exception:
                pass
        self.prefix = self.ydl = None

    @staticmethod
    def split(argv):
        """The options and the one link of a command line, or None."""
        if '--' not in argv:
            return None
        cut = len(argv) - 1 - argv[::-1].index('--')
        links = argv[cut + 1:]
        if len(links) != 1:
            return None
        return tuple(argv[:cut]), links[0]

    def open(self, prefix, link):
        """An instance for PREFIX; None when such a call must run the whole main."""
        if self.prefix == prefix:
            return self.ydl
        self.close()
        yt_dlp = self.yt_dlp
        _, opts, urls, ydl_opts = yt_dlp.parse_options(list(prefix) + ['--', link])
        if (len(urls) != 1 or not opts.skip_download or opts.cookiefile
                or opts.cookiesfrombrowser or opts.update_self or opts.rm_cachedir
                or opts.load_info_filename or opts.list_impersonate_targets
                or opts.list_extractors or opts.list_extractor_descriptions
                or opts.ap_list_mso or opts.download_archive):
            return None
        from yt_dlp.globals import plugin_dirs
        plugin_dirs.value = opts.plugin_dirs
        if plugin_dirs.value:
            yt_dlp._load_all_plugins()
        if opts.ffmpeg_location:
            from yt_dlp.postprocessor.ffmpeg import FFmpegPostProcessor
            FFmpegPostProcessor._ffmpeg_location.set(opts.ffmpeg_location)
        ydl = yt_dlp.YoutubeDL(ydl_opts)
        ydl.__enter__()
        self.prefix, self.ydl = prefix, ydl
        return ydl

    def run(self, argv):
        """Runs ARGV and gives its exit code as the engine's main would."""
        yt_dlp = self.yt_dlp
        parts = self.split(argv)
        try:
            ydl = self.open(*parts) if parts else None
        except BaseException:
            self.close()
            ydl = None
        if ydl is None:
            return run_main(yt_dlp, argv)
        link = parts[1]
        self.reset(ydl)

        def body():
            # What the engine's main does with a link and the ends it maps to codes.
            from yt_dlp.cookies import CookieLoadError
            from yt_dlp.utils import (DownloadCancelled, DownloadError, SameFileError,
                                      UnsafeExecExpansionError)
            try:
                code = ydl.download([link])
            except DownloadCancelled:
                ydl.to_screen('Aborting remaining downloads')
                code = 101
            except (CookieLoadError, DownloadError, UnsafeExecExpansionError):
                code = 1
            except SameFileError as e:
                raise SystemExit(f'ERROR: {e}')
            except KeyboardInterrupt:
                raise SystemExit('\nERROR: Interrupted by user')
            except BaseException:
                self.close()  # an instance in an unknown state is not used again
                raise
            raise SystemExit(code)

        return run_main(yt_dlp, argv, body)

    @staticmethod
    def reset(ydl):
        ydl._download_retcode = 0
        ydl._num_downloads = 0
        ydl._num_videos = 0
        ydl._playlist_level = 0
        ydl._playlist_urls = set()
        ydl._printed_messages = set()
        ydl._first_webpage_request = True
        try:
            ydl.cookiejar.clear()
        except Exception:
            pass


def say(fd, text):
    try:
        os.write(fd, text.encode())
    except OSError:
        pass


def close_all(fds):
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


def serve(session, sock, host_pid):
    """A worker: calls one after the other in this process, until the socket closes
    or the host is gone."""
    devnull = os.open(os.devnull, os.O_RDWR)
    while True:
        ready, _, _ = select.select([sock], [], [], 2.0)
        if not ready:
            if os.getppid() != host_pid:
                return
            continue
        try:
            msg, fds, _, _ = socket.recv_fds(sock, 1 << 20, 4)
        except OSError:
            return
        if not msg:
            return
        if len(fds) != 3:
            close_all(fds)
            continue
        out, err, status = fds
        say(status, 'pid %d\n' % os.getpid())
        os.dup2(out, 1)
        os.dup2(err, 2)
        close_all([out, err])
        code = session.run(json.loads(msg)['run'])
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        say(status, 'exit %d\n' % code)
        close_all([status])


def warm_up(session, argv):
    """Runs what every call would otherwise do first: a resolution with the calls' own
    options, which compiles the link patterns of every extractor and sets up the
    network layer, and the look at ffmpeg's version and features. The session keeps
    its engine instance, which every worker inherits. The link points at a closed
    local port, so nothing leaves the machine."""
    yt_dlp = session.yt_dlp
    quiet = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1), os.dup(2)
    os.dup2(quiet, 1)
    os.dup2(quiet, 2)
    try:
        session.run(argv + ['--', 'http://127.0.0.1:1/warm-up'])
        try:
            from yt_dlp.postprocessor.ffmpeg import FFmpegPostProcessor
            if session.ydl is not None:
                # The kept instance has the calls' options; another would cost as much
                # as the warm-up call again.
                FFmpegPostProcessor(session.ydl).available
            else:
                with yt_dlp.YoutubeDL(yt_dlp.parse_options(argv).ydl_opts) as ydl:
                    FFmpegPostProcessor(ydl).available
        except Exception:
            pass
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        close_all([quiet, *saved])


class Child:
    """A child of the host and the server's channel for it."""

    def __init__(self, pid, pidfd, status):
        self.pid = pid
        self.pidfd = pidfd
        self.status = status
        self.exit = None
        self.released = False


def end_code(result):
    if result.si_code == os.CLD_EXITED:
        return result.si_status
    return -result.si_status


def main():
    ctl = socket.socket(fileno=os.dup(0))
    devnull = os.open(os.devnull, os.O_RDWR)
    os.dup2(devnull, 0)

    import yt_dlp
    session = Session(yt_dlp)
    warm_up(session, sys.argv[1:])
    gc.collect()
    # Objects from here on stay put, so children share the parent's pages instead of
    # copying them as reference counts change.
    gc.freeze()
    ctl.send(b'ready')

    host_pid = os.getpid()
    poller = select.poll()
    poller.register(ctl, select.POLLIN)
    children = {}  # pid -> Child
    by_fd = {}  # pidfd or status fd -> Child

    def forget(child):
        """Reaps an ended child the server has let go of."""
        os.waitid(os.P_PID, child.pid, os.WEXITED)
        close_all([child.pidfd, child.status])
        by_fd.pop(child.pidfd, None)
        by_fd.pop(child.status, None)
        children.pop(child.pid, None)

    def ended(child):
        # Looked at without reaping: the number stays the child's until it is let go.
        result = os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if result is None:
            return
        poller.unregister(child.pidfd)
        child.exit = end_code(result)
        if child.released:
            forget(child)
        else:
            say(child.status, 'exit %d\n' % child.exit)

    def released(child):
        try:
            if os.read(child.status, 64):
                return  # nothing is asked this way: ignored
        except BlockingIOError:
            return
        except OSError:
            pass
        poller.unregister(child.status)
        child.released = True
        if child.exit is None:
            try:
                os.killpg(child.pid, signal.SIGKILL)  # not reaped: still its group
            except OSError:
                pass
        else:
            forget(child)

    def start(request, fds):
        keep = []
        if 'run' in request and len(fds) == 3:
            out, err, status = fds
        elif request.get('serve') and len(fds) == 2:
            out, err, status = None, None, fds[1]
            keep = [fds[0]]
        else:
            close_all(fds)
            return
        try:
            pid = os.fork()
        except OSError:
            say(status, 'exit -1\n')
            close_all(fds)
            return
        if pid == 0:
            code = 1
            try:
                os.setsid()
                others = [fd for c in children.values() for fd in (c.pidfd, c.status)]
                close_all([ctl.fileno(), status] + others)
                if keep:
                    os.dup2(devnull, 1)
                    os.dup2(devnull, 2)
                    serve(session, socket.socket(fileno=keep[0]), host_pid)
                    code = 0
                else:
                    os.dup2(out, 1)
                    os.dup2(err, 2)
                    close_all([out, err])
                    code = run_main(yt_dlp, request['run'])
            finally:
                os._exit(code)
        close_all([fd for fd in fds if fd != status])
        try:
            pidfd = os.pidfd_open(pid)
        except OSError:
            # Without a pidfd the server could not signal the child safely.
            os.killpg(pid, signal.SIGKILL)
            os.waitid(os.P_PID, pid, os.WEXITED)
            say(status, 'exit -1\n')
            close_all([status])
            return
        try:
            channel = socket.socket(fileno=status)
            try:
                socket.send_fds(channel, [b'pid %d\n' % pid], [pidfd])
            finally:
                channel.detach()
        except OSError:
            pass  # the server has gone away from the call: the closed channel ends it
        os.set_blocking(status, False)
        child = Child(pid, pidfd, status)
        children[pid] = child
        by_fd[pidfd] = child
        by_fd[status] = child
        poller.register(pidfd, select.POLLIN)
        poller.register(status, select.POLLIN)

    while True:
        for fd, _ in poller.poll():
            if fd != ctl.fileno():
                child = by_fd.get(fd)
                if child is None:
                    continue
                if fd == child.pidfd:
                    ended(child)
                else:
                    released(child)
                continue
            try:
                msg, fds, _, _ = socket.recv_fds(ctl, 1 << 20, 4)
            except OSError:
                return
            if not msg:
                close_all(fds)
                return
            try:
                request = json.loads(msg)
            except ValueError:
                close_all(fds)
                continue
            start(request, fds)


if __name__ == '__main__':
    main()
