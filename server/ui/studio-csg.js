// Solid boolean operations (subtract, union, intersect) on closed triangle meshes, by binary space
// partitioning: each solid's polygons become a BSP tree, each tree clips the other's polygons, and
// what is kept is rebuilt into one mesh. Works in the coordinates of the meshes' common parent;
// the result's geometry is non-indexed with flat normals.
import * as THREE from 'three';

const EPSILON = 1e-5;
const COPLANAR = 0;
const FRONT = 1;
const BACK = 2;
const SPANNING = 3;

class Plane {
  constructor(normal, w) {
    this.normal = normal;
    this.w = w;
  }
  static through(a, b, c) {
    const n = new THREE.Vector3().subVectors(b, a).cross(new THREE.Vector3().subVectors(c, a));
    if (n.lengthSq() < 1e-20) return null;
    n.normalize();
    return new Plane(n, n.dot(a));
  }
  clone() {
    return new Plane(this.normal.clone(), this.w);
  }
  flip() {
    this.normal.negate();
    this.w = -this.w;
  }
  // Puts `polygon` (or its pieces) into the list for its side of this plane.
  split(polygon, coplanarFront, coplanarBack, front, back) {
    let kind = 0;
    const sides = polygon.points.map((p) => {
      const d = this.normal.dot(p) - this.w;
      const side = d < -EPSILON ? BACK : d > EPSILON ? FRONT : COPLANAR;
      kind |= side;
      return side;
    });
    if (kind === COPLANAR) {
      (this.normal.dot(polygon.plane.normal) > 0 ? coplanarFront : coplanarBack).push(polygon);
    } else if (kind === FRONT) {
      front.push(polygon);
    } else if (kind === BACK) {
      back.push(polygon);
    } else {
      const f = [];
      const b = [];
      const n = polygon.points.length;
      for (let i = 0; i < n; i += 1) {
        const j = (i + 1) % n;
        const si = sides[i];
        const sj = sides[j];
        const pi = polygon.points[i];
        const pj = polygon.points[j];
        if (si !== BACK) f.push(pi);
        if (si !== FRONT) b.push(si !== BACK ? pi.clone() : pi);
        if ((si | sj) === SPANNING) {
          const t = (this.w - this.normal.dot(pi)) / this.normal.dot(new THREE.Vector3().subVectors(pj, pi));
          const cut = pi.clone().lerp(pj, t);
          f.push(cut);
          b.push(cut.clone());
        }
      }
      if (f.length >= 3) front.push(new Polygon(f, polygon.plane));
      if (b.length >= 3) back.push(new Polygon(b, polygon.plane));
    }
  }
}

class Polygon {
  constructor(points, plane) {
    this.points = points;
    this.plane = plane ?? Plane.through(points[0], points[1], points[2]);
  }
  clone() {
    return new Polygon(this.points.map((p) => p.clone()), this.plane.clone());
  }
  flip() {
    this.points.reverse();
    this.plane.flip();
  }
}

class Node {
  constructor(polygons) {
    this.plane = null;
    this.front = null;
    this.back = null;
    this.polygons = [];
    if (polygons) this.build(polygons);
  }
  invert() {
    for (const p of this.polygons) p.flip();
    this.plane?.flip();
    this.front?.invert();
    this.back?.invert();
    [this.front, this.back] = [this.back, this.front];
  }
  // The parts of `polygons` outside this node's solid.
  clip(polygons) {
    if (!this.plane) return polygons.slice();
    let front = [];
    let back = [];
    for (const p of polygons) this.plane.split(p, front, back, front, back);
    if (this.front) front = this.front.clip(front);
    back = this.back ? this.back.clip(back) : [];
    return front.concat(back);
  }
  clipTo(tree) {
    this.polygons = tree.clip(this.polygons);
    this.front?.clipTo(tree);
    this.back?.clipTo(tree);
  }
  all() {
    let out = this.polygons.slice();
    if (this.front) out = out.concat(this.front.all());
    if (this.back) out = out.concat(this.back.all());
    return out;
  }
  build(polygons) {
    if (!polygons.length) return;
    if (!this.plane) this.plane = polygons[0].plane.clone();
    const front = [];
    const back = [];
    for (const p of polygons) this.plane.split(p, this.polygons, this.polygons, front, back);
    if (front.length) (this.front ??= new Node()).build(front);
    if (back.length) (this.back ??= new Node()).build(back);
  }
}

function polygonsOf(mesh) {
  mesh.updateMatrix();
  const g = mesh.geometry.index ? mesh.geometry.toNonIndexed() : mesh.geometry;
  const pos = g.attributes.position;
  const out = [];
  for (let i = 0; i + 2 < pos.count; i += 3) {
    const pts = [0, 1, 2].map((k) => new THREE.Vector3().fromBufferAttribute(pos, i + k).applyMatrix4(mesh.matrix));
    const plane = Plane.through(pts[0], pts[1], pts[2]);
    if (plane) out.push(new Polygon(pts, plane));
  }
  return out;
}

function geometryOf(polygons) {
  const positions = [];
  const normals = [];
  for (const p of polygons) {
    for (let i = 1; i + 1 < p.points.length; i += 1) {
      for (const v of [p.points[0], p.points[i], p.points[i + 1]]) {
        positions.push(v.x, v.y, v.z);
        normals.push(p.plane.normal.x, p.plane.normal.y, p.plane.normal.z);
      }
    }
  }
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
  g.setAttribute('normal', new THREE.Float32BufferAttribute(normals, 3));
  return g;
}

// The geometry (in the parent's coordinates) of `op` applied to meshes a and b.
export function solidBoolean(op, meshA, meshB) {
  const a = new Node(polygonsOf(meshA));
  const b = new Node(polygonsOf(meshB));
  if (op === 'subtract') {
    a.invert();
    a.clipTo(b);
    b.clipTo(a);
    b.invert();
    b.clipTo(a);
    b.invert();
    a.build(b.all());
    a.invert();
  } else if (op === 'union') {
    a.clipTo(b);
    b.clipTo(a);
    b.invert();
    b.clipTo(a);
    b.invert();
    a.build(b.all());
  } else if (op === 'intersect') {
    a.invert();
    b.clipTo(a);
    b.invert();
    a.clipTo(b);
    b.clipTo(a);
    a.build(b.all());
    a.invert();
  } else {
    throw new Error('op must be subtract, union or intersect');
  }
  return geometryOf(a.all());
}
