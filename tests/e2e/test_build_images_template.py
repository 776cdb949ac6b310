"""qm build-images --template against the fake Docker Engine, checked against jinja2.

Each template of tests/template/dockerfiles is used for a build; the Dockerfile that reaches
the engine must be what jinja2.Environment() renders from the same template, given the
Dockerfile the same build sends without a template as `quillmarsh_image`.
"""

from __future__ import annotations

import json
import os
import subprocess
import unittest
from pathlib import Path

from qmtest import QmTestCase

SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[2]))
TEMPLATES = SOURCE / "tests" / "template" / "dockerfiles"

# Debian's jinja2 (python3-jinja2), whatever Python runs the tests.
JINJA2 = "/usr/bin/python3"
RENDER = (
    "import json, sys, jinja2\n"
    "case = json.load(sys.stdin)\n"
    "sys.stdout.write(jinja2.Environment().from_string(case['template'])"
    ".render(quillmarsh_image=case['image']))\n"
)


def jinja2_render(template: str, image: str) -> str:
    proc = subprocess.run([JINJA2, "-c", RENDER], input=json.dumps(
        {"template": template, "image": image}).encode(), capture_output=True, check=True)
    return proc.stdout.decode()


APP = """
from quillmarsh import Image

api = Image('api', '1.0', 'python:3.11-slim').run('apt-get update').copy('src/', '/app/src/').env('MODE', 'prod')
"""


class BuildImagesTemplateTest(QmTestCase):
    start_fake = False

    def setUp(self):
        super().setUp()
        (self.work / "src").mkdir()
        (self.work / "src" / "main.py").write_text("print('hi')\n")
        (self.work / "app.py").write_text(APP)
        self.socket = self.tmp / "docker.sock"
        self.log = self.tmp / "requests.jsonl"
        self.assertTrue(self.start_fake_engine("--socket", str(self.socket), "--log", str(self.log))
                        .startswith("listening on "))

    def build(self, *extra: str):
        self.log.unlink(missing_ok=True)
        result = self.run_qm("build-images", "app.py", *extra,
                             env={"DOCKER_HOST": f"unix://{self.socket}"})
        builds = []
        if self.log.exists():
            for line in self.log.read_text().splitlines():
                entry = json.loads(line)
                if entry["path"].endswith("/build"):
                    builds.append(entry["dockerfile"])
        return result, builds

    def test_templates_render_as_jinja2_does(self):
        plain, builds = self.build()
        self.assertEqual(plain.status, 0, plain.stderr)
        self.assertEqual(len(builds), 1)
        generated = builds[0]
        paths = sorted(TEMPLATES.glob("*.j2"))
        self.assertGreaterEqual(len(paths), 3)
        for path in paths:
            with self.subTest(template=path.name):
                want = jinja2_render(path.read_text(), generated)
                result, builds = self.build("--template", str(path))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(builds, [want])

    def test_template_errors_use_the_three_texts(self):
        cases = [
            ("bad.j2", "FROM x\n{% if %}\n",
             "Error: Invalid template 'bad.j2': syntax error: unexpected end of statement block "
             "(in bad.j2:2)\n"),
            ("undefined.j2", "{{ quillmarsh_image }}\n{{ missing.attr }}",
             "Error: Failed to render template 'undefined.j2': 'missing' is undefined "
             "(in undefined.j2:2)\n"),
            ("deep.j2", "{{ " + "(" * 20000 + "1" + ")" * 20000 + " }}",
             "Error: Invalid template 'deep.j2': syntax error: template nesting is too deep "
             "(in deep.j2:1)\n"),
        ]
        for name, text, err in cases:
            with self.subTest(template=name):
                (self.work / name).write_text(text)
                result, builds = self.build("--template", name)
                self.assertEqual((result.status, result.stdout, result.stderr.decode()),
                                 (1, b"", err))
                self.assertEqual(builds, [])
        result, _ = self.build("--template", "absent.j2")
        self.assertEqual(result.status, 1)
        self.assertTrue(result.stderr.decode().startswith(
            "Error: Failed to read template 'absent.j2': "), result.stderr)


if __name__ == "__main__":
    unittest.main()
