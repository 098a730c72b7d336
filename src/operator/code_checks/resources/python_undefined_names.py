# Prints "name<TAB>line" for each name loaded in a function or class body of the file that is bound
# neither there nor in a visible enclosing scope nor built in; sorted, without repeats. Prints
# nothing for a file it cannot read or parse, or one whose names can change at run time (a star
# import, or a call of globals, vars, exec, eval, locals, setattr or __import__). Module-level
# statements are not examined.
import ast
import builtins
import sys

EXTRA = {"__file__", "__name__", "__doc__", "__spec__", "__package__", "__builtins__", "__loader__",
         "__path__", "__debug__", "__class__"}
KNOWN = set(dir(builtins)) | EXTRA
DYNAMIC = {"globals", "vars", "exec", "eval", "locals", "setattr", "__import__"}
SCOPES = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda)


def outer_parts(scope):
    """What a nested scope evaluates in its enclosing scope: decorators, defaults, annotations of
    the result and bases."""
    if isinstance(scope, (ast.FunctionDef, ast.AsyncFunctionDef)):
        yield from scope.decorator_list
        yield from scope.args.defaults
        yield from (d for d in scope.args.kw_defaults if d is not None)
        if scope.returns is not None:
            yield scope.returns
    elif isinstance(scope, ast.ClassDef):
        yield from scope.decorator_list
        yield from scope.bases
        yield from (k.value for k in scope.keywords)
    elif isinstance(scope, ast.Lambda):
        yield from scope.args.defaults


def walk_scope(node):
    """The nodes of `node`'s own scope; a nested scope is yielded itself, with its outer parts, but
    its body is not entered."""
    stack = list(ast.iter_child_nodes(node))
    while stack:
        current = stack.pop()
        yield current
        if isinstance(current, SCOPES):
            stack.extend(outer_parts(current))
        else:
            stack.extend(ast.iter_child_nodes(current))


def nested_scopes(node):
    for current in walk_scope(node):
        if isinstance(current, SCOPES):
            yield current


def bound_names(scope, module_globals):
    names = set()
    if isinstance(scope, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
        args = scope.args
        for a in args.posonlyargs + args.args + args.kwonlyargs:
            names.add(a.arg)
        if args.vararg:
            names.add(args.vararg.arg)
        if args.kwarg:
            names.add(args.kwarg.arg)
    for node in walk_scope(scope):
        if isinstance(node, ast.Name) and isinstance(node.ctx, (ast.Store, ast.Del)):
            names.add(node.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                names.add(alias.asname or alias.name.split(".")[0])
        elif isinstance(node, ast.ExceptHandler) and node.name:
            names.add(node.name)
        elif isinstance(node, ast.Global):
            names.update(node.names)
            module_globals.update(node.names)
        elif isinstance(node, ast.Nonlocal):
            names.update(node.names)
        elif isinstance(node, SCOPES) and not isinstance(node, ast.Lambda):
            names.add(node.name)
        elif isinstance(node, (ast.MatchAs, ast.MatchStar)) and node.name:
            names.add(node.name)
        elif isinstance(node, ast.MatchMapping) and node.rest:
            names.add(node.rest)
        elif hasattr(ast, "TypeAlias") and isinstance(node, ast.TypeAlias) and isinstance(node.name, ast.Name):
            names.add(node.name.id)
    return names


def main(path):
    try:
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read())
    except Exception:
        return
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and any(a.name == "*" for a in node.names):
            return
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in DYNAMIC:
            return
    module_globals = set()
    # Every global statement binds its names at module level, so all scopes are read first.
    bindings = {}
    pending = [tree]
    while pending:
        scope = pending.pop()
        bindings[id(scope)] = bound_names(scope, module_globals)
        pending.extend(nested_scopes(scope))
    module = bindings[id(tree)] | module_globals
    found = set()

    def check(scope, visible):
        own = bindings[id(scope)]
        if scope is not tree:
            for node in walk_scope(scope):
                if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load):
                    name = node.id
                    if name not in own and name not in visible and name not in module and name not in KNOWN:
                        found.add((name, node.lineno))
        # A class body is visible to its own statements, not to its methods.
        inner = visible if isinstance(scope, ast.ClassDef) or scope is tree else visible | own
        for child in nested_scopes(scope):
            check(child, inner)

    check(tree, set())
    for name, line in sorted(found):
        print("%s\t%d" % (name, line))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
