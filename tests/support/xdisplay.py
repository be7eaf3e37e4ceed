"""An Xvfb display of the test's own, with windows driven by xdotool."""
import os
import subprocess


class Display:
    def __init__(self):
        r, w = os.pipe()
        # -noreset: by default the server resets whenever its last client
        # goes, and a client connecting meanwhile is refused. The window
        # searches connect and go every 100 ms while the console connects.
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-ac", "-noreset", "-nolisten", "tcp",
                                        "-screen", "0", "1024x768x24"], pass_fds=(w,),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.name = ":" + f.readline().strip()

    def xdotool(self, *args):
        out = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.name),
                             capture_output=True, text=True)
        return out.stdout.split()

    def keys(self, window, *keys):
        self.xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", *keys)

    def close(self):
        self.server.terminate()
        self.server.wait()
