#!/usr/bin/python3
"""The anchor of the office figures: one LibreOffice started once and driven over UNO.

    /usr/bin/python3 bench/office_uno.py PROFILE

Starts soffice on its own profile folder and connects. Then, for every line
FILE=FILTER on standard input, converts FILE to PDF with the export FILTER (load
hidden and read-only, storeToURL, close) and prints the seconds it took; the first
time a FILE is named it is converted once before, untimed, so that its filter is
loaded. bench/run interleaves these runs with Velunor's, so both see the same load
of the machine. Needs the Debian package python3-uno (/usr/bin/python3).
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

import uno
from com.sun.star.beans import PropertyValue
from com.sun.star.connection import NoConnectException


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def url(path):
    return "file://" + urllib.parse.quote(os.path.abspath(path), safe="/")


def main():
    profile = sys.argv[1]
    pipe = "velunor-bench-%d" % os.getpid()
    office = subprocess.Popen(
        ["soffice", "-env:UserInstallation=" + url(profile), "--headless", "--invisible",
         "--norestore", "--nologo", "--nodefault", "--nolockcheck",
         "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % pipe],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    try:
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext(
            "com.sun.star.bridge.UnoUrlResolver", local)
        deadline = time.monotonic() + 180
        while True:
            try:
                ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
                break
            except NoConnectException:
                if time.monotonic() > deadline:
                    sys.exit("LibreOffice did not accept a connection")
                time.sleep(0.1)
        desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        out = tempfile.mkdtemp()
        seen = set()
        for line in sys.stdin:
            source, name = line.strip().split("=", 1)
            for warm in ([True] if source not in seen else []) + [False]:
                t0 = time.monotonic()
                doc = desktop.loadComponentFromURL(
                    url(source), "_blank", 0,
                    (prop("ReadOnly", True), prop("Hidden", True), prop("Silent", True)))
                doc.storeToURL(url(os.path.join(out, "anchor.pdf")),
                               (prop("Overwrite", True), prop("FilterName", name)))
                doc.close(True)
                if not warm:
                    print("%.3f" % (time.monotonic() - t0), flush=True)
            seen.add(source)
    finally:
        os.killpg(office.pid, signal.SIGKILL)
        office.wait()


main()
