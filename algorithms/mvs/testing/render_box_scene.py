# Renders the box-on-a-plane scene of the fusion tests and benchmarks with Blender's Cycles renderer:
# per view the depth along the camera axis, the surface normal and the colour, at the pixel centres.
#
#   blender -b --factory-startup -P render_box_scene.py -- OUT_DIR [--views N] [--width W] [--height H]
#       [--threads T]
#
# The scene: a textured plane z = 0 of 8 x 8 m and a textured box standing on it; every material
# emits its texture colour, so one sample per pixel gives the exact colour without lighting noise. One
# sample, a 0.01-pixel box filter and no bounces put each pixel's depth and normal at its centre.
#
# OUT_DIR receives, per view i, "view_<i>.exr" (OpenEXR, ZIP compressed: channel "depth.V" with the
# camera-z depth as 32-bit floats, 0 where the ray meets nothing; "normal.X/Y/Z" the camera-frame unit
# normal as 16-bit floats; "color.R/G/B" the sRGB colour in [0, 1] as 16-bit floats; rows top to
# bottom), "cameras.txt" with one line per view, "scene.txt" with the geometry of the true surface.
# The camera frame has x to the right, y down and z along the viewing direction.
import math
import os
import sys

import bpy
import numpy as np
from mathutils import Matrix, Vector

PLANE_HALF_SIZE = 4.0
BOX_CENTER = (0.3, -0.2, 0.3)
BOX_HALF_EXTENTS = (0.6, 0.4, 0.3)
BOX_YAW_DEGREES = 25.0
LENS_MM = 35.0
SENSOR_WIDTH_MM = 32.0
RING_RADIUS = 4.2
TARGET = (0.2, -0.1, 0.25)


def parse_arguments():
    argv = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    options = {"views": 6, "width": 640, "height": 480, "threads": 3}
    positional = []
    i = 0
    while i < len(argv):
        if argv[i].startswith("--"):
            options[argv[i][2:]] = int(argv[i + 1])
            i += 2
        else:
            positional.append(argv[i])
            i += 1
    if len(positional) != 1:
        raise SystemExit("usage: render_box_scene.py -- OUT_DIR [--views N] [--width W] [--height H]")
    return positional[0], options


def emission_material(name, build):
    material = bpy.data.materials.new(name)
    material.use_nodes = True
    nodes = material.node_tree.nodes
    links = material.node_tree.links
    nodes.clear()
    output = nodes.new("ShaderNodeOutputMaterial")
    emission = nodes.new("ShaderNodeEmission")
    emission.inputs["Strength"].default_value = 1.0
    links.new(build(nodes, links), emission.inputs["Color"])
    links.new(emission.outputs["Emission"], output.inputs["Surface"])
    return material


def plane_texture(nodes, links):
    checker = nodes.new("ShaderNodeTexChecker")
    checker.inputs["Scale"].default_value = 24.0
    checker.inputs["Color1"].default_value = (0.85, 0.8, 0.6, 1.0)
    checker.inputs["Color2"].default_value = (0.15, 0.25, 0.35, 1.0)
    return checker.outputs["Color"]


def box_texture(nodes, links):
    checker = nodes.new("ShaderNodeTexChecker")
    checker.inputs["Scale"].default_value = 6.0
    checker.inputs["Color1"].default_value = (0.7, 0.1, 0.05, 1.0)
    checker.inputs["Color2"].default_value = (0.95, 0.9, 0.3, 1.0)
    return checker.outputs["Color"]


def build_scene():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene
    bpy.ops.mesh.primitive_plane_add(size=2.0 * PLANE_HALF_SIZE, location=(0.0, 0.0, 0.0))
    plane = bpy.context.active_object
    plane.data.materials.append(emission_material("plane", plane_texture))
    bpy.ops.mesh.primitive_cube_add(size=2.0, location=BOX_CENTER)
    box = bpy.context.active_object
    box.scale = BOX_HALF_EXTENTS
    box.rotation_euler = (0.0, 0.0, math.radians(BOX_YAW_DEGREES))
    box.data.materials.append(emission_material("box", box_texture))
    world = bpy.data.worlds.new("black")
    world.use_nodes = True
    world.node_tree.nodes["Background"].inputs["Strength"].default_value = 0.0
    scene.world = world
    return scene


def configure_render(scene, options):
    scene.render.engine = "CYCLES"
    scene.cycles.device = "CPU"
    scene.cycles.samples = 1
    scene.cycles.use_adaptive_sampling = False
    scene.cycles.use_denoising = False
    scene.cycles.seed = 0
    scene.cycles.use_animated_seed = False
    scene.cycles.pixel_filter_type = "BOX"
    scene.cycles.filter_width = 0.01
    scene.cycles.max_bounces = 0
    scene.render.threads_mode = "FIXED"
    scene.render.threads = options["threads"]
    scene.render.resolution_x = options["width"]
    scene.render.resolution_y = options["height"]
    scene.render.resolution_percentage = 100
    scene.render.pixel_aspect_x = 1.0
    scene.render.pixel_aspect_y = 1.0
    scene.render.film_transparent = False
    scene.view_settings.view_transform = "Standard"
    scene.view_settings.look = "None"
    layer = scene.view_layers[0]
    layer.use_pass_z = True
    layer.use_pass_normal = True


def add_cameras(scene, count):
    cameras = []
    for i in range(count):
        angle = 2.0 * math.pi * i / count + 0.3
        height = 2.6 + 0.5 * math.sin(3.0 * angle)
        radius = RING_RADIUS + 0.4 * math.cos(2.0 * angle)
        location = Vector((radius * math.cos(angle), radius * math.sin(angle), height))
        data = bpy.data.cameras.new("camera_%02d" % i)
        data.lens = LENS_MM
        data.sensor_width = SENSOR_WIDTH_MM
        data.sensor_fit = "HORIZONTAL"
        data.clip_start = 0.05
        data.clip_end = 100.0
        camera = bpy.data.objects.new("camera_%02d" % i, data)
        scene.collection.objects.link(camera)
        camera.location = location
        direction = Vector(TARGET) - location
        rotation = direction.to_track_quat("-Z", "Y").to_euler()
        rotation.rotate_axis("Z", math.radians(7.0 * math.sin(5.0 * angle)))
        camera.rotation_euler = rotation
        cameras.append(camera)
    bpy.context.view_layer.update()
    return cameras


def read_pixels(path, width, height):
    image = bpy.data.images.load(path)
    image.colorspace_settings.is_data = True
    pixels = np.array(image.pixels[:], dtype=np.float32).reshape(height, width, 4)
    bpy.data.images.remove(image)
    return pixels[::-1]  # Blender's rows run bottom to top


def render_view(scene, camera, out_dir, index, width, height):
    scene.camera = camera
    scratch = os.path.join(out_dir, "scratch_%02d" % index)
    scene.use_nodes = True
    tree = scene.node_tree
    tree.nodes.clear()
    layers = tree.nodes.new("CompositorNodeRLayers")
    outputs = {}
    for name, socket, depth in (("depth", "Depth", "32"), ("normal", "Normal", "32"), ("color", "Image", "32")):
        node = tree.nodes.new("CompositorNodeOutputFile")
        node.base_path = os.path.join(scratch, name)
        node.format.file_format = "OPEN_EXR"
        node.format.color_depth = depth
        node.format.exr_codec = "ZIP"
        node.format.color_management = "OVERRIDE" if name == "color" else "FOLLOW_SCENE"
        tree.links.new(layers.outputs[socket], node.inputs[0])
        outputs[name] = node
    scene.render.filepath = os.path.join(scratch, "render")
    bpy.ops.render.render(write_still=False)
    frame = "%04d" % scene.frame_current
    depth = read_pixels(os.path.join(scratch, "depth", "Image" + frame + ".exr"), width, height)[:, :, 0]
    normal_world = read_pixels(os.path.join(scratch, "normal", "Image" + frame + ".exr"), width, height)[:, :, :3]
    linear = read_pixels(os.path.join(scratch, "color", "Image" + frame + ".exr"), width, height)[:, :, :3]

    camera_to_world = camera.matrix_world.to_3x3() @ Matrix(((1, 0, 0), (0, -1, 0), (0, 0, -1)))
    rotation = np.array(camera_to_world, dtype=np.float64)
    hit = depth < 1e9
    depth = np.where(hit, depth, 0.0).astype(np.float32)
    normal_camera = normal_world.reshape(-1, 3).astype(np.float64) @ rotation  # R^T n, row by row
    length = np.linalg.norm(normal_camera, axis=1, keepdims=True)
    normal_camera = np.where(length > 0.5, normal_camera / np.maximum(length, 1e-12), 0.0)
    normal_camera = normal_camera.reshape(height, width, 3)
    normal_camera[~hit] = 0.0
    srgb = np.where(linear <= 0.0031308, 12.92 * linear, 1.055 * np.power(np.maximum(linear, 0.0031308), 1 / 2.4) - 0.055)
    srgb = np.clip(srgb, 0.0, 1.0)
    srgb[~hit] = 0.0
    write_view(os.path.join(out_dir, "view_%02d.exr" % index), depth, normal_camera, srgb, width, height)
    for name in outputs:
        os.remove(os.path.join(scratch, name, "Image" + frame + ".exr"))
        os.rmdir(os.path.join(scratch, name))
    os.rmdir(scratch)
    return rotation


def write_view(path, depth, normal, color, width, height):
    # RGBA = (depth, nx, ny, nz) at full float precision; the colour beside it at half precision.
    save_float_image(path, np.dstack([depth, normal]), width, height, "32")
    save_float_image(path[:-4] + "_color.exr", np.dstack([color, np.ones((height, width), np.float32)]), width, height,
                     "16")


def save_float_image(path, rgba, width, height, depth):
    image = bpy.data.images.new(os.path.basename(path), width=width, height=height, alpha=True, float_buffer=True)
    image.colorspace_settings.is_data = True
    image.pixels[:] = np.ascontiguousarray(rgba[::-1], dtype=np.float32).ravel()
    image.filepath_raw = path
    image.file_format = "OPEN_EXR"
    scene = bpy.context.scene
    settings = scene.render.image_settings
    settings.file_format = "OPEN_EXR"
    settings.color_depth = depth
    settings.exr_codec = "ZIP"
    settings.color_mode = "RGBA"
    image.save_render(path, scene=scene)
    bpy.data.images.remove(image)


def main():
    out_dir, options = parse_arguments()
    os.makedirs(out_dir, exist_ok=True)
    scene = build_scene()
    configure_render(scene, options)
    cameras = add_cameras(scene, options["views"])
    width = options["width"]
    height = options["height"]
    focal = LENS_MM / SENSOR_WIDTH_MM * width
    lines = []
    for index, camera in enumerate(cameras):
        rotation = render_view(scene, camera, out_dir, index, width, height)
        center = camera.matrix_world.translation
        values = [width, height, focal, focal, width / 2.0, height / 2.0] + list(rotation.ravel()) + list(center)
        lines.append("view_%02d " % index + " ".join(repr(float(v)) if isinstance(v, float) else str(v) for v in values))
    with open(os.path.join(out_dir, "cameras.txt"), "w") as out:
        out.write("# name width height fx fy cx cy camera_to_world(row-major 3x3) center(3)\n")
        out.write("\n".join(lines) + "\n")
    with open(os.path.join(out_dir, "scene.txt"), "w") as out:
        out.write("# plane z = 0, |x|, |y| <= half_size; box: center, half extents, yaw about z (degrees)\n")
        out.write("plane %r\n" % PLANE_HALF_SIZE)
        out.write("box %r %r %r %r %r %r %r\n" % (BOX_CENTER + BOX_HALF_EXTENTS + (BOX_YAW_DEGREES,)))


main()
