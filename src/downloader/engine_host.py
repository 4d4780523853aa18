# The warm engine host: imports the extraction engine once and then runs its command
# lines, so that no call pays for the interpreter's start and the engine's import.
#
# Standard input is a SOCK_SEQPACKET socket to the server. Each message is one JSON
# object with file descriptors attached; the last descriptor is always the call's
# status pipe, on which a line "pid N" says which process runs the call (its process
# group is N) and a line "exit C" gives the end as `python3 -m yt_dlp` would have
# ended (C is the exit code, or minus the number of the signal that ended it).
#
#   {"run": [args]}    fds out, err, status: a child of its own (new session, standard
#                      output and error on out and err) runs the engine's main with args.
#   {"serve": true}    fds sock, status: a child of its own that runs calls one after
#                      the other inside itself; each message on sock is {"run": [args]}
#                      with fds out, err, status. Used for resolutions, which cost a
#                      tenth of a second once the engine is warm.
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


def run_main(yt_dlp, argv):
    """Runs the engine's main as `python3 -m yt_dlp ARGV` would and gives its exit code."""
    # The program name in usage and error lines is what `-m yt_dlp` would show.
    sys.argv = [os.path.join(os.path.dirname(yt_dlp.__file__), '__main__.py')] + argv
    try:
        yt_dlp.main(argv)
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


def exit_code(status):
    if os.WIFSIGNALED(status):
        return -os.WTERMSIG(status)
    return os.waitstatus_to_exitcode(status)


def serve(yt_dlp, sock, host_pid):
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
        code = run_main(yt_dlp, json.loads(msg)['run'])
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        say(status, 'exit %d\n' % code)
        close_all([status])


def warm_up(yt_dlp, argv):
    """Runs what every call would otherwise do first: a resolution with the calls' own
    options, which compiles the link patterns of every extractor and sets up the
    network layer, and the look at ffmpeg's version and features. The link points at a
    closed local port, so nothing leaves the machine."""
    quiet = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1), os.dup(2)
    os.dup2(quiet, 1)
    os.dup2(quiet, 2)
    try:
        run_main(yt_dlp, argv + ['--', 'http://127.0.0.1:1/warm-up'])
        try:
            from yt_dlp.postprocessor.ffmpeg import FFmpegPostProcessor
            with yt_dlp.YoutubeDL(yt_dlp.parse_options(argv).ydl_opts) as ydl:
                FFmpegPostProcessor(ydl).available
        except Exception:
            pass
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        close_all([quiet, *saved])


def main():
    ctl = socket.socket(fileno=os.dup(0))
    devnull = os.open(os.devnull, os.O_RDWR)
    os.dup2(devnull, 0)

    import yt_dlp
    warm_up(yt_dlp, sys.argv[1:])
    gc.collect()
    # Objects from here on stay put, so children share the parent's pages instead of
    # copying them as reference counts change.
    gc.freeze()
    ctl.send(b'ready')

    host_pid = os.getpid()
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_r, False)
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    status_of = {}

    def reap():
        while status_of:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            fd = status_of.pop(pid, None)
            if fd is not None:
                say(fd, 'exit %d\n' % exit_code(status))
                close_all([fd])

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
                signal.set_wakeup_fd(-1)
                signal.signal(signal.SIGCHLD, signal.SIG_DFL)
                close_all([ctl.fileno(), wake_r, wake_w, status] + list(status_of.values()))
                if keep:
                    os.dup2(devnull, 1)
                    os.dup2(devnull, 2)
                    serve(yt_dlp, socket.socket(fileno=keep[0]), host_pid)
                    code = 0
                else:
                    os.dup2(out, 1)
                    os.dup2(err, 2)
                    close_all([out, err])
                    code = run_main(yt_dlp, request['run'])
            finally:
                os._exit(code)
        say(status, 'pid %d\n' % pid)
        status_of[pid] = status
        close_all([fd for fd in fds if fd != status])

    while True:
        try:
            ready, _, _ = select.select([ctl, wake_r], [], [])
        except InterruptedError:
            continue
        if wake_r in ready:
            try:
                while os.read(wake_r, 512):
                    pass
            except OSError:
                pass
        reap()
        if ctl in ready:
            try:
                msg, fds, _, _ = socket.recv_fds(ctl, 1 << 20, 4)
            except OSError:
                break
            if not msg:
                close_all(fds)
                break
            try:
                request = json.loads(msg)
            except ValueError:
                close_all(fds)
                continue
            start(request, fds)


if __name__ == '__main__':
    main()
