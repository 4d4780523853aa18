#!/usr/bin/python3
"""The anchor of the office figures: one LibreOffice started once and driven over UNO.

    /usr/bin/python3 bench/office_uno.py PROFILE RUNS FILE=FILTER [FILE=FILTER ...]

Starts soffice on its own profile folder, connects, converts each FILE to PDF with the
export FILTER RUNS times (load hidden and read-only, storeToURL, close) after one
conversion that warms the filter up, and prints one line per file: the median seconds
of load + store + close. Needs the Debian package python3-uno (/usr/bin/python3).
"""
import os
import signal
import statistics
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
    profile, runs, jobs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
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
        for job in jobs:
            source, name = job.split("=", 1)
            times = []
            for i in range(runs + 1):
                t0 = time.monotonic()
                doc = desktop.loadComponentFromURL(
                    url(source), "_blank", 0,
                    (prop("ReadOnly", True), prop("Hidden", True), prop("Silent", True)))
                doc.storeToURL(url(os.path.join(out, "anchor.pdf")),
                               (prop("Overwrite", True), prop("FilterName", name)))
                doc.close(True)
                if i > 0:
                    times.append(time.monotonic() - t0)
            print("%.3f" % statistics.median(times))
    finally:
        os.killpg(office.pid, signal.SIGKILL)
        office.wait()


main()
