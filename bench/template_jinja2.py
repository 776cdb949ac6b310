"""Times jinja2 on bench/template_bench.j2, beside template_bench (the same two measures).

    /usr/bin/python3 bench/template_jinja2.py
"""

import pathlib
import timeit

import jinja2

SOURCE = (pathlib.Path(__file__).parent / "template_bench.j2").read_text()
IMAGE = ("FROM python:3.11-slim AS quillmarsh-image\nWORKDIR /app\n"
         "ENV PIP_BREAK_SYSTEM_PACKAGES=1\nRUN pip install quillmarsh")


def compile_and_render():
    return jinja2.Environment().from_string(SOURCE).render(quillmarsh_image=IMAGE)


TEMPLATE = jinja2.Environment().from_string(SOURCE)


def render():
    return TEMPLATE.render(quillmarsh_image=IMAGE)


for name, fn, number in (("compile and render", compile_and_render, 5), ("render", render, 50)):
    best = min(timeit.repeat(fn, number=number, repeat=5)) / number
    print(f"jinja2 {jinja2.__version__} {name}: {best * 1000:.2f} ms")
