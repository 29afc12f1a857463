"""Sphinx configuration of the kelosdk documentation.

The API reference is read from the installed package (its docstrings and
text signatures), so build from a venv where kelosdk is installed:

    python -m pip install '.[docs]'
    python -P -m sphinx -W --keep-going -n -b html docs docs/_build/html
"""

import importlib.metadata

project = "kelosdk"
author = "kelosdk developers"
copyright = "kelosdk developers"
release = importlib.metadata.version("kelosdk")
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build"]

myst_enable_extensions = ["colon_fence", "deflist"]
# Headings become link targets, so pages can link to [text](data.md#frames).
myst_heading_anchors = 3

html_theme = "furo"
html_title = f"kelosdk {release}"

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": True}
# The compiled modules' signatures come from their docstrings' first lines.
autodoc_docstring_signature = True

# No network while building: cross-references to Python and NumPy stay
# plain text (the nitpick_ignore entries below say which).
intersphinx_mapping = {}

nitpicky = True
nitpick_ignore_regex = [
    # Annotations of the records' fields and of the Python parts name
    # builtins and NumPy types; without intersphinx inventories (no network
    # in the build) Sphinx cannot resolve them.
    ("py:class", r"(builtins\.)?(int|float|str|bool|bytes|object|list|dict|tuple|None)"),
    ("py:class", r"(numpy|np)\..*"),
    ("py:class", r"(typing|collections\.abc|enum)\..*"),
    ("py:class", r"os\.PathLike"),
    # The typed signatures come from the stubs, which name NumPy's array type
    # and private helpers (protocols, codecs) that have no page of their own.
    ("py:class", r"NDArray"),
    ("py:class", r"(.*\.)?_[A-Za-z]\w*"),
]


# The compiled modules' text signatures name their parameters only; their
# stubs (.pyi beside each module) carry the types. The reference shows the
# stubs' signatures.
import ast  # noqa: E402
import importlib.util  # noqa: E402
import pathlib  # noqa: E402

_stub_cache = {}


def _stub_signatures(module):
    """{qualified name: (parameters, return annotation)} of a module's stub."""
    if module not in _stub_cache:
        found = {}
        spec = importlib.util.find_spec(module)
        stub = pathlib.Path(spec.origin).with_name(module.rsplit(".", 1)[-1] + ".pyi") if spec and spec.origin else None
        if stub and stub.is_file():
            tree = ast.parse(stub.read_text())

            def walk(body, prefix):
                for node in body:
                    if isinstance(node, ast.ClassDef):
                        walk(node.body, prefix + node.name + ".")
                    elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                        args = node.args
                        if args.args and args.args[0].arg in ("self", "cls"):
                            args = ast.arguments(posonlyargs=args.posonlyargs, args=args.args[1:], vararg=args.vararg,
                                                 kwonlyargs=args.kwonlyargs, kw_defaults=args.kw_defaults,
                                                 kwarg=args.kwarg, defaults=args.defaults)
                        ret = ast.unparse(node.returns) if node.returns else None
                        found.setdefault(prefix + node.name, (f"({ast.unparse(args)})", ret))

            walk(tree.body, "")
        _stub_cache[module] = found
    return _stub_cache[module]


def _typed_signature(app, what, name, obj, options, signature, return_annotation):
    if what not in ("method", "function") or not name.startswith("kelosdk."):
        return None
    parts = name.split(".")
    for cut in range(len(parts) - 1, 1, -1):
        module, qualname = ".".join(parts[:cut]), ".".join(parts[cut:])
        try:
            typed = _stub_signatures(module).get(qualname)
        except (ImportError, ValueError, SyntaxError):
            typed = None
        if typed:
            return typed
    return None


def setup(app):
    app.connect("autodoc-process-signature", _typed_signature)
