"""Every picture of the site opens at full size when clicked.

The pictures (a plot of several channels, the speed curves, the gallery's)
are wider than the text column, which shrinks them until their labels no
longer read. Sphinx links a picture to its file only when it is scaled; this
marks each picture that is not a link already as scaled to 100 %, its own
size, which the theme's style still fits to the column, and so gets the
link. sphinx-gallery's pictures come as nodes of its own, written out as
raw HTML; they are turned into plain images first, so that they are copied,
linked and fitted like every other.
"""

from docutils import nodes


def _plain_gallery_images(app, doctree):
    try:
        from sphinx_gallery.directives import imgsgnode
    except ImportError:
        return
    for node in list(doctree.findall(imgsgnode)):
        image = nodes.image(uri=node["uri"], alt=node["alt"], classes=list(node["class"] or []))
        node.replace_self(nodes.paragraph("", "", image))


def _link_every_image(app, doctree, docname):
    for image in doctree.findall(nodes.image):
        if isinstance(image.parent, nodes.reference) or any(key in image for key in ("scale", "width", "height")):
            continue
        # A gallery thumbnail leads to its example's page, not to itself.
        if "/thumb/" in image["uri"]:
            continue
        image["scale"] = 100


def setup(app):
    # Before Sphinx collects the pictures of a page (at the default priority).
    app.connect("doctree-read", _plain_gallery_images, priority=400)
    app.connect("doctree-resolved", _link_every_image)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
